// Finding a program the way the command prompt does, minus the places that
// let a planted file win: only the absolute directories listed in PATH are
// searched, never the program's own folder or the current directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace tolvane {

// The extensions tried when PATHEXT is empty or unset, as the command prompt does.
inline constexpr std::string_view kDefaultPathExtensions = ".COM;.EXE;.BAT;.CMD";

// The files to try for `name` (a bare file name), in order: for each absolute
// directory of `pathList` (";"-separated; surrounding double quotes removed;
// empty and relative entries skipped), `name` itself when it already has an
// extension, then `name` with each extension of `extensionList` (";"-separated,
// empty entries skipped, a missing leading "." supplied).
std::vector<std::string> programCandidates(std::string_view name, std::string_view pathList,
                                           std::string_view extensionList);

// The first candidate that is an existing file (not a folder) and a program
// image (.exe or .com: a batch file is passed over, never started), as a full
// path; fails with "find NAME: <system text for a missing file>" when there is
// none.
Expected<std::string> findProgram(std::string_view name, std::string_view pathList,
                                  std::string_view extensionList);

// findProgram with the process's PATH and PATHEXT (the default extensions
// when PATHEXT is empty or unset).
Expected<std::string> findProgramOnPath(std::string_view name);

}  // namespace tolvane
