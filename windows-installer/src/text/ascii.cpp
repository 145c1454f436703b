/*
 * Byte-wise helpers that fold case or test for blanks and controls in ASCII only; bytes from 0x80
 * up pass through unchanged, so UTF-8 text stays intact.
 */
#include "ascii.h"

namespace tolvane {
namespace {

// A blank, or '\t' through '\r': tab, line feed, vertical tab, form feed and carriage return.
bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = toLowerAscii(c);
  return lower;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  }
  return true;
}

bool endsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix) {
  // The size test comes first so that the position given to substr is never past the end of text.
  return text.size() >= suffix.size() &&
         equalsIgnoringAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view trimAsciiSpace(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool hasAsciiSpaceOrControl(std::string_view text) {
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not taken for controls.
  for (const unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::vector<std::string_view> splitList(std::string_view list, char separator) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(separator, start);
    if (end == std::string_view::npos) end = list.size();
    // Empty items are skipped: "a;;b;" split on ';' gives "a" and "b". The views point into list,
    // which must outlive them.
    if (end > start) items.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

}  // namespace tolvane
