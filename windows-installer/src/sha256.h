// SHA-256 digests of files, by the system's BCrypt (loaded from System32).
#pragma once

#include <string>
#include <string_view>

#include "status.h"

namespace tolvane {

// The SHA-256 of the file's bytes as 64 lower-case hexadecimal digits; the
// file is read in fixed-size chunks. Fails with "open <path>: reason" or
// "read <path>: reason".
Expected<std::string> fileSha256(const std::string& path);

// Loads BCrypt from System32 now rather than at the first digest.
Status loadSha256();

// True when the two digests are the same hexadecimal text without regard to case.
bool sameDigest(std::string_view a, std::string_view b);

}  // namespace tolvane
