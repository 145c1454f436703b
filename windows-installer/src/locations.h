// Every path the installer touches, derived from the environment with the
// path rules of path.h.
#pragma once

#include <string>
#include <string_view>

#include "status.h"

namespace tolvane {

inline constexpr std::string_view kArchiveFileName = "tolvane-windows-latest.zip";
inline constexpr std::string_view kExecutableName = "Tolvane.exe";

// LOCALAPPDATA\Tolvane, else USERPROFILE\AppData\Local\Tolvane; fails with
// "%userprofile% is not defined" when both are empty or unset.
Expected<std::string> defaultInstallDir();

// The user's temporary directory as the system reports it, without a
// trailing "\" unless it is a drive root; the system's error when it has none.
Expected<std::string> userTempDir();

// The temporary directory joined with the archive's file name.
Expected<std::string> archivePath();

// The install directory joined with "Tolvane.exe".
std::string executablePath(std::string_view installDir);

}  // namespace tolvane
