// 8.3 short names as Windows makes them on a volume that keeps them (the
// system volume does by default): a long name gets a second, short one in
// the same folder ("LONGFI~1.TXT" for "longfilename.txt"), and either name
// opens the same file or folder. So an entry named as another entry's short
// name writes over it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// A name in the form of a short name Windows makes: a stem, "~" and digits
// (at most 8 characters together), then a dot and 1 to 3 characters or
// nothing; only characters a short name holds, compared as NTFS compares
// names (in capitals here).
struct NumberedShortName {
  std::u16string stem;  // before the "~"
  std::size_t digits = 0;
  std::u16string extension;  // without the dot
};
std::optional<NumberedShortName> numberedShortName(std::u16string_view name);

// What Windows makes a long name's short name from: its base and extension
// (after the last dot, leading dots dropped), in capitals, blanks and other
// dots dropped, "+,;=[]" turned into "_", the extension cut to 3
// characters. A character beyond ASCII becomes "_" or goes, which of the two
// is not known here: both are given. None for a name that is a valid short
// name itself ("readme.txt"), which gets no other.
struct ShortNameSource {
  std::u16string base;
  std::u16string extension;
};
std::vector<ShortNameSource> shortNameSources(std::u16string_view longName);

// Whether Windows can give a long name made from `source` the short name
// `name`: a stem of the base's first characters, 6 of them less one for each
// digit past the first ("LONGFI~1", "LONGF~10"), or its first 2 and then 4
// hexadecimal digits (the form Windows takes once the first four of a stem
// are used, "LO1A2B~1"); and the source's extension.
bool couldBeShortNameOf(const NumberedShortName& name, const ShortNameSource& source);

}  // namespace tolvane
