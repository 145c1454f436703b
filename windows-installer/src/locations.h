// Every path the installer touches, derived from the environment by one
// path-joining rule. Paths are UTF-8 texts with "\" as separator.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "status.h"

namespace tolvane {

inline constexpr std::string_view kArchiveFileName = "tolvane-windows-latest.zip";
inline constexpr std::string_view kExecutableName = "Tolvane.exe";

// Joins the non-empty elements with "\" (directly after a bare drive such as
// "D:") and returns the result in canonical form; empty when all are empty.
std::string joinPath(std::initializer_list<std::string_view> elements);

// The canonical form, purely by text: "/" becomes "\", separators collapse,
// "." elements go, ".." removes the element before it (never the drive or
// share prefix, and never climbing above the root of a rooted path), no
// trailing separator except on a root; a path that reduces to nothing is ".".
std::string canonicalPath(std::string_view path);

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
