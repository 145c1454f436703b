// SHA-256 digests by the system's BCrypt (loaded from System32), taken piece
// by piece as the bytes go by.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "status.h"

namespace tolvane {

// One digest in progress. It keeps BCrypt loaded for as long as it lives.
class Sha256 {
 public:
  // Loads BCrypt and starts the digest of nothing yet.
  static Expected<Sha256> start();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  // Adds the next bytes.
  Status add(std::string_view bytes);

  // The digest of everything added, as 64 lower-case hexadecimal digits.
  // Nothing can be added after it.
  Expected<std::string> finish();

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// True when the two digests are the same hexadecimal text without regard to case.
bool sameDigest(std::string_view a, std::string_view b);

}  // namespace tolvane
