// The file operations the steps share: full-path resolution, the long-path
// rule, opening, writing and folder creation, through wide-character calls
// only. Path text rules live in path.h.
#pragma once

#include <string>
#include <string_view>

#include "status.h"
#include "win32.h"

namespace tolvane {

// The absolute form of `path` as the system resolves it (GetFullPathNameW:
// completed from the current directory and drive), then in canonical form.
Expected<std::string> absolutePath(std::string_view path);

// The name to hand to the system for an absolute path that has already been
// resolved: with the "\\?\" prefix, so that the system neither parses it a
// second time nor stops at MAX_PATH. Other paths come back unchanged.
std::wstring literalPathName(std::string_view absolutePath);

// Creates or truncates the file `systemName` (shown as `path` in errors) for
// `access`, with `attributes`. Windows refuses to replace a read-only file;
// Wine, run as root, does not: an existing read-only file is refused here on
// both, as "open <path>: <access denied>".
Expected<UniqueFile> createFile(std::string_view path, const std::wstring& systemName, DWORD access,
                                DWORD attributes);

// Opens an existing file for reading from start to end; "open <path>: reason".
Expected<UniqueFile> openForReading(std::string_view path);

// Writes all of `data`, however the system splits it; "write <path>: reason".
Status writeAll(HANDLE file, std::string_view path, std::string_view data);

// Creates the folder `absolutePath` and every missing parent. A folder that
// already exists is success; a file in its place is "mkdir <path>: <reason>".
Status createDirectories(std::string_view absolutePath);

}  // namespace tolvane
