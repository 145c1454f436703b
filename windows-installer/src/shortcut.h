// The desktop shortcut, made by Windows PowerShell through WScript.Shell.
#pragma once

#include <string>
#include <string_view>

#include "status.h"

namespace tolvane {

inline constexpr std::string_view kShortcutFileName = "岚舟.lnk";

// The one-line PowerShell script that saves the link at `shortcutPath` with
// the given target and working directory, each value quoted for its
// single-quoted slot.
std::wstring shortcutScript(std::string_view shortcutPath, std::string_view targetPath,
                            std::string_view workingDir);

// Creates USERPROFILE\Desktop\岚舟.lnk pointing at `targetPath` and starting in
// `workingDir`, by running PowerShell (found on PATH) and waiting for it.
// Does nothing (and succeeds) when USERPROFILE is empty or unset. Fails when
// PowerShell is not found, cannot start, or ends with a status other than 0.
Status createDesktopShortcut(std::string_view targetPath, std::string_view workingDir);

}  // namespace tolvane
