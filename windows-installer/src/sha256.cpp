/*
 * Computes a SHA-256 digest through bcrypt.dll's entry points, which are loaded once and shared by
 * every Sha256 alive at the same time through a BCrypt hold. start acquires the library, opens the
 * SHA-256 provider and creates a hash object, and keeps all three in one State. add feeds bytes to
 * that hash, and finish writes the 32-byte result as lower-case hex. The hold in State keeps the
 * entry-point table valid for the close and destroy calls that the unique handles make when State
 * is released.
 */
#include "sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <utility>

#include "ascii.h"
#include "system_library.h"
#include "win32.h"

namespace tolvane {
namespace {

// Table of the BCrypt functions called here; load fills each pointer from bcrypt.dll and fails
// naming the first export it cannot find, leaving the pointers after it null.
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

// The status is printed as eight hex digits, so 0x1234 becomes "0x00001234"; "0x", eight digits
// and the terminator use 11 of the 16 bytes.
Status hashFailure(const char* operation, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return Status::failure(std::string("SHA-256: ") + operation + " failed with status " + code);
}

// Two characters per byte, high nibble first: the byte 0xA7 gives "a7", so the 32-byte digest
// gives 64 characters.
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

// Released in reverse: the hash, the algorithm, then the library they live in.
struct Sha256::State {
  BCrypt::Hold library;
  UniqueAlgorithm algorithm;
  UniqueHash hash;
  // Set by finish before BCryptFinishHash runs, so even after a failed finish both add and finish
  // refuse the object.
  bool finished = false;
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Expected<Sha256> Sha256::start() {
  Expected<BCrypt::Hold> library = BCrypt::acquire();
  if (!library.ok()) return library.status();
  auto state = std::make_unique<State>();
  state->library = std::move(library.value());
  const BCryptApi& api = state->library->api();

  BCRYPT_ALG_HANDLE algorithm = nullptr;
  // NTSTATUS values below zero are failures; on an early return the State is destroyed with only
  // the handles already set, and they are closed while its hold still keeps the library loaded.
  if (NTSTATUS s = api.openAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
      s < 0) {
    return hashFailure("BCryptOpenAlgorithmProvider", s);
  }
  state->algorithm.reset(algorithm);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (NTSTATUS s = api.createHash(state->algorithm.get(), &hash, nullptr, 0, nullptr, 0, 0);
      s < 0) {
    return hashFailure("BCryptCreateHash", s);
  }
  state->hash.reset(hash);
  return Sha256(std::move(state));
}

Status Sha256::add(std::string_view bytes) {
  if (state_->finished) return Status::failure("SHA-256: the digest is already finished");
  const BCryptApi& api = state_->library->api();
  while (!bytes.empty()) {
    // BCrypt counts in ULONG.
    const std::string_view piece = bytes.substr(0, std::size_t{1} << 30);
    bytes.remove_prefix(piece.size());
    // BCryptHashData declares its input buffer as a non-const pointer, so the const is cast away
    // only to match that signature.
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data()));
    if (NTSTATUS s = api.hashData(state_->hash.get(), data, static_cast<ULONG>(piece.size()), 0);
        s < 0) {
      return hashFailure("BCryptHashData", s);
    }
  }
  return Status();
}

Expected<std::string> Sha256::finish() {
  if (state_->finished) return Status::failure("SHA-256: the digest is already finished");
  state_->finished = true;
  unsigned char digest[32];
  if (NTSTATUS s = state_->library->api().finishHash(state_->hash.get(), digest, sizeof digest, 0);
      s < 0) {
    return hashFailure("BCryptFinishHash", s);
  }
  return hex(digest, sizeof digest);
}

// Case is ignored so that a digest written in upper-case hex still matches the lower-case text
// that finish returns.
bool sameDigest(std::string_view a, std::string_view b) { return equalsIgnoringAsciiCase(a, b); }

}  // namespace tolvane
