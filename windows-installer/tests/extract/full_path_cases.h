// How GetFullPathNameW forms a full path, as seen under Wine: a table that
// the Windows unit tests hold against the system call and the native tests
// against the model of a Windows file system, so that the model forms the
// paths the installer will really write to. Each case is a path below a
// folder, and the path below it that the installer's full form (the call,
// then canonicalPath) gives.
#pragma once

#include <string_view>

namespace tolvane::testing {

struct FullPathCase {
  std::string_view below;
  std::string_view full;
};

inline constexpr FullPathCase kFullPathCases[] = {
    {"\\a.exe.", "\\a.exe"},  // the last element loses its trailing dots and blanks
    {"\\a.exe ", "\\a.exe"},
    {"\\a.exe. . ", "\\a.exe"},
    {"\\x\\...", "\\x"},
    {"\\x\\.. ", "\\x"},
    {"\\x\\ .", "\\x"},
    {"\\x.\\f", "\\x\\f"},  // an element before a separator loses one dot
    {"\\x..\\f", "\\x.\\f"},
    {"\\a.\\", "\\a"},
    {"\\x. .\\f", "\\x. \\f"},
    {"\\x\\. .\\f", "\\x\\. \\f"},
    {"\\x\\....\\f", "\\x\\...\\f"},
    {"\\x\\...\\f", "\\f"},  // "..." loses a dot and then climbs
    {"\\x \\f", "\\x \\f"},  // blanks stay but at the end
    {"\\x\\.. \\f", "\\x\\.. \\f"},
    {"\\x\\ \\f", "\\x\\ \\f"},
    {"/x//y/", "\\x\\y"},
    {"\\a\\.\\b\\..\\c", "\\a\\c"},
};

}  // namespace tolvane::testing
