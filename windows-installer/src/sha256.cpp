#include "sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <vector>

#include "ascii.h"
#include "file_system.h"
#include "system_library.h"
#include "win32.h"

namespace tolvane {
namespace {

struct BCryptApi {
  static Status load(UniqueModule& module, BCryptApi& api) {
    return loadEntryPoints(L"bcrypt.dll", module,
                           {{"BCryptOpenAlgorithmProvider", api.openAlgorithmProvider},
                            {"BCryptCloseAlgorithmProvider", api.closeAlgorithmProvider},
                            {"BCryptCreateHash", api.createHash},
                            {"BCryptHashData", api.hashData},
                            {"BCryptFinishHash", api.finishHash},
                            {"BCryptDestroyHash", api.destroyHash}});
  }

  decltype(&::BCryptOpenAlgorithmProvider) openAlgorithmProvider = nullptr;
  decltype(&::BCryptCloseAlgorithmProvider) closeAlgorithmProvider = nullptr;
  decltype(&::BCryptCreateHash) createHash = nullptr;
  decltype(&::BCryptHashData) hashData = nullptr;
  decltype(&::BCryptFinishHash) finishHash = nullptr;
  decltype(&::BCryptDestroyHash) destroyHash = nullptr;
};

using BCrypt = HeldLibrary<BCryptApi>;

// Handles exist only while the library is held.
void closeAlgorithm(BCRYPT_ALG_HANDLE handle) {
  BCrypt::held()->api().closeAlgorithmProvider(handle, 0);
}
void destroyHash(BCRYPT_HASH_HANDLE handle) { BCrypt::held()->api().destroyHash(handle); }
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

Expected<Sha256Hold> holdSha256() {
  Expected<BCrypt::Hold> library = BCrypt::acquire();
  if (!library.ok()) return library.status();
  return Sha256Hold(library.value());
}

Expected<std::string> fileSha256(const std::string& path) {
  const Expected<BCrypt::Hold> library = BCrypt::acquire();
  if (!library.ok()) return library.status();
  const BCryptApi& api = library.value()->api();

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

  Expected<UniqueFile> opened = openForReading(path);
  if (!opened.ok()) return opened.status();
  const UniqueFile& file = opened.value();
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

bool sameDigest(std::string_view a, std::string_view b) { return equalsIgnoringAsciiCase(a, b); }

}  // namespace tolvane
