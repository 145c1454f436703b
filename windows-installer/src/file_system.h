// Folder creation and full-path resolution, through wide-character calls only.
#pragma once

#include <string>
#include <string_view>

#include "status.h"

namespace tolvane {

// The absolute form of `path` as the system resolves it (GetFullPathNameW:
// completed from the current directory and drive), then in canonical form.
Expected<std::string> absolutePath(std::string_view path);

// The name to hand to the system for an absolute path that has already been
// resolved: with the "\\?\" prefix, so that the system neither parses it a
// second time nor stops at MAX_PATH. Other paths come back unchanged.
std::wstring literalPathName(std::string_view absolutePath);

// Creates the folder `absolutePath` and every missing parent. A folder that
// already exists is success; a file in its place is "mkdir <path>: <reason>".
Status createDirectories(std::string_view absolutePath);

}  // namespace tolvane
