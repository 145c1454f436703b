#include "sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <cctype>
#include <cstdio>
#include <vector>

#include "system_library.h"
#include "win32.h"

namespace tolvane {
namespace {

struct BCryptApi {
  decltype(&::BCryptOpenAlgorithmProvider) openAlgorithmProvider = nullptr;
  decltype(&::BCryptCloseAlgorithmProvider) closeAlgorithmProvider = nullptr;
  decltype(&::BCryptCreateHash) createHash = nullptr;
  decltype(&::BCryptHashData) hashData = nullptr;
  decltype(&::BCryptFinishHash) finishHash = nullptr;
  decltype(&::BCryptDestroyHash) destroyHash = nullptr;
};

struct LoadedBCrypt {
  UniqueModule module;
  BCryptApi api;
  Status status;
};

const LoadedBCrypt& loaded() {
  static const LoadedBCrypt instance = [] {
    LoadedBCrypt loaded;
    Expected<UniqueModule> module = loadSystemLibrary(L"bcrypt.dll");
    if (!module.ok()) {
      loaded.status = module.status();
      return loaded;
    }
    loaded.module = std::move(module.value());
    BCryptApi& api = loaded.api;
    loaded.status =
        resolveEntryPoints(loaded.module.get(), "bcrypt.dll",
                           {{"BCryptOpenAlgorithmProvider", api.openAlgorithmProvider},
                            {"BCryptCloseAlgorithmProvider", api.closeAlgorithmProvider},
                            {"BCryptCreateHash", api.createHash},
                            {"BCryptHashData", api.hashData},
                            {"BCryptFinishHash", api.finishHash},
                            {"BCryptDestroyHash", api.destroyHash}});
    return loaded;
  }();
  return instance;
}

void closeAlgorithm(BCRYPT_ALG_HANDLE handle) { loaded().api.closeAlgorithmProvider(handle, 0); }
void destroyHash(BCRYPT_HASH_HANDLE handle) { loaded().api.destroyHash(handle); }
using UniqueAlgorithm = UniqueHandle<BCRYPT_ALG_HANDLE, closeAlgorithm>;
using UniqueHash = UniqueHandle<BCRYPT_HASH_HANDLE, destroyHash>;

Status hashFailure(const char* operation, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return Status::failure(std::string("SHA-256: ") + operation + " failed with status " + code);
}

std::string hex(const unsigned char* bytes, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

Status loadSha256() { return loaded().status; }

Expected<std::string> fileSha256(const std::string& path) {
  if (!loaded().status.ok()) return loaded().status;
  const BCryptApi& api = loaded().api;

  BCRYPT_ALG_HANDLE algorithmHandle = nullptr;
  if (NTSTATUS s = api.openAlgorithmProvider(&algorithmHandle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
      s < 0) {
    return hashFailure("BCryptOpenAlgorithmProvider", s);
  }
  const UniqueAlgorithm algorithm(algorithmHandle);
  BCRYPT_HASH_HANDLE hashHandle = nullptr;
  if (NTSTATUS s = api.createHash(algorithm.get(), &hashHandle, nullptr, 0, nullptr, 0, 0); s < 0) {
    return hashFailure("BCryptCreateHash", s);
  }
  const UniqueHash hash(hashHandle);

  const UniqueFile file(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    return operationError("open", path, error);
  }
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      const DWORD error = ::GetLastError();
      return operationError("read", path, error);
    }
    if (read == 0) break;
    if (NTSTATUS s = api.hashData(hash.get(), buffer.data(), read, 0); s < 0) {
      return hashFailure("BCryptHashData", s);
    }
  }
  unsigned char digest[32];
  if (NTSTATUS s = api.finishHash(hash.get(), digest, sizeof digest, 0); s < 0) {
    return hashFailure("BCryptFinishHash", s);
  }
  return hex(digest, sizeof digest);
}

bool sameDigest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace tolvane
