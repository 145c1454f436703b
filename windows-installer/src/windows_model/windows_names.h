// What Windows makes of names and path texts, for the model of a Windows
// file system: the conversion at the system boundary, NTFS's comparison of
// names, the names it refuses or takes for another place, and the full form
// of a path as GetFullPathNameW gives it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

// UTF-8 to UTF-16 as the installer hands texts to the system: each maximal
// invalid sequence becomes U+FFFD.
std::u16string toUtf16(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::u16string_view utf16);

// The name as NTFS compares it: each UTF-16 unit through the upcase table.
std::u16string fold(std::u16string_view name);

// Windows refuses to create a file or folder of this name: more than 255
// UTF-16 units, or a control character or one of <>"|?*.
bool windowsRefusesName(std::u16string_view name);

// The most UTF-16 units Windows takes in one path, the "\\?\" of a literal
// name included.
inline constexpr std::size_t kLongestPath = 32767;

// The UTF-16 units of a full path as the installer hands it to the system:
// its literal name ("\\?\C:\..."), which no MAX_PATH limits.
std::size_t systemPathUnits(std::string_view fullPath);

// Why an element of a full path may never reach the file system at all,
// since it names another place than a file or folder of that name: empty,
// "." or "..", a NUL, a colon (a drive or a data stream), a "/", a device
// (isDeviceName, the installer's own list).
std::optional<std::string_view> namesAnotherPlace(std::u16string_view name);

// A full path's volume ("C:" or "\\server\share") and the length it takes,
// separator included; nothing for any other path.
std::optional<std::pair<std::u16string, std::size_t>> volumeOf(std::u16string_view path);

// The elements between the "\" of a path below its volume.
std::vector<std::u16string_view> splitElements(std::u16string_view rest);

// `path` in full as GetFullPathNameW forms it, completed from
// `currentDirectory` (a full drive path) and its drive, then in canonical
// form: an element followed by a separator loses one trailing dot, the last
// element every trailing dot and blank; a literal "\\?\" name stays as it is.
std::string windowsFullPath(std::string_view path, std::string_view currentDirectory);

}  // namespace tolvane
