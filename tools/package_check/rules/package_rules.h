// The release's judgement of a package archive: extracted as the installer
// will extract it, with the installer's own extraction (the same rules, in
// the same order, and the same ZIP library), into the model of a Windows
// file system, and refused where the installer would refuse it or fail on
// it, and where the release's own rules say no although the installer would
// go on.
#pragma once

#include <cstddef>
#include <string>

#include "archive_source.h"
#include "status.h"

namespace tolvane {

// The install folder the whole-path rule allows for: the model's, with a
// user-name part of this many UTF-16 units, as in
// C:\Users\<64 units>\AppData\Local\Tolvane. Windows makes the profile
// folder from the account's name, at most 20 characters, and a suffix where
// a folder of that name exists ("name.DOMAIN.000"); this leaves room beyond
// that.
inline constexpr std::size_t kLongestUserName = 64;

// The totals ("N files, N folders, N bytes"), or why the package cannot be
// released, naming the entry or entries. The release's rules: every entry
// below "Tolvane/", a Tolvane.exe at the top, no symbolic link, names in
// UTF-8 without a part that Windows would shorten, no two entries that land
// on one file or folder on Windows (by case as NTFS folds it, by what
// Windows drops, or as another entry's 8.3 short name), and no full path
// longer than Windows takes under the longest install folder allowed for.
Expected<std::string> checkPackage(ArchiveSource& package);

}  // namespace tolvane
