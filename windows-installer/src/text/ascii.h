// Small helpers on ASCII text, for the places where protocols and the file
// system ignore the case of Latin letters and nothing else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

char toLowerAscii(char c);
std::string toLowerAscii(std::string_view text);

// Equal when Latin letters are compared without regard to case.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
bool endsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix);

// `text` without leading and trailing ASCII white space.
std::string_view trimAsciiSpace(std::string_view text);

// True when `text` holds a blank, a tab or another ASCII control character
// (NUL and DEL included): never part of a host name.
bool hasAsciiSpaceOrControl(std::string_view text);

// The non-empty items of a list separated by `separator`, in order.
std::vector<std::string_view> splitList(std::string_view list, char separator);

}  // namespace tolvane
