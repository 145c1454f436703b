// The desktop shortcut, made by Windows PowerShell through WScript.Shell.
#pragma once

#include <string_view>

#include "status.h"

namespace tolvane {

// Creates USERPROFILE\Desktop\岚舟.lnk pointing at `targetPath` and starting in
// `workingDir`. Does nothing (and succeeds) when USERPROFILE is empty.
Status createDesktopShortcut(std::string_view targetPath, std::string_view workingDir);

}  // namespace tolvane
