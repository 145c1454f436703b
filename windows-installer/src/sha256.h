// SHA-256 digests of files, by the system's BCrypt (loaded from System32).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "status.h"

namespace tolvane {

// The SHA-256 of the file's bytes as 64 lower-case hexadecimal digits; the
// file is read in fixed-size chunks. Fails with "open <path>: reason" or
// "read <path>: reason".
Expected<std::string> fileSha256(const std::string& path);

// Keeps BCrypt loaded (from System32) for as long as it lives.
using Sha256Hold = std::shared_ptr<const void>;
Expected<Sha256Hold> holdSha256();

// True when the two digests are the same hexadecimal text without regard to case.
bool sameDigest(std::string_view a, std::string_view b);

}  // namespace tolvane
