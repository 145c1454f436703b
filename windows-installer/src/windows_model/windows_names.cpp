/*
 * Implements the name rules the in-memory Windows model relies on: UTF-8/UTF-16 conversion with
 * U+FFFD for invalid input, case folding through a table built on first use, and checks on single
 * elements. It also splits a full path into volume and elements and completes any path text into
 * full form. The model calls toUtf16 and volumeOf, then splitElements, then namesAnotherPlace and
 * fold on each element, and calls windowsRefusesName only when it creates a node.
 */
#include "windows_names.h"

#include <algorithm>
#include <array>

#include "archive_entry.h"
#include "path.h"
#include "upcase_table.h"

namespace tolvane {
namespace {

// NTFS keeps at most this many UTF-16 units in one name.
constexpr std::size_t kLongestName = 255;

}  // namespace

char16_t upcase(char16_t unit) {
  // Every unit starts as itself and each run overwrites its units, with later runs winning. For
  // example {first 10, last 14, step 2, delta 5} maps 10, 12 and 14 to 15, 17 and 19, and leaves
  // 11 and 13 alone.
  static const std::array<char16_t, 0x10000> table = [] {
    std::array<char16_t, 0x10000> folded{};
    for (std::size_t unit = 0; unit < folded.size(); ++unit) {
      folded[unit] = static_cast<char16_t>(unit);
    }
    for (std::size_t run = 0; run < kUpcaseRunCount; ++run) {
      const UpcaseRun& r = kUpcaseRuns[run];
      // A 32-bit counter lets a run that ends at 0xFFFF stop instead of wrapping.
      for (std::uint32_t unit = r.first; unit <= r.last; unit += r.step) {
        folded[unit] = static_cast<char16_t>(static_cast<std::int32_t>(unit) + r.delta);
      }
    }
    return folded;
  }();
  return table[unit];
}

std::u16string toUtf16(std::string_view utf8) {
  std::u16string out;
  // One byte yields at most one unit and four bytes yield a pair, so the byte count is an upper
  // bound.
  out.reserve(utf8.size());
  std::size_t at = 0;
  while (at < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[at]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++at;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t point = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    // Leads 0x80 to 0xC1 and 0xF5 to 0xFF start no sequence, and each becomes one U+FFFD. The
    // narrowed second-byte ranges exclude overlong forms, surrogates and points above U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, point = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;   // no overlong form
      if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, point = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      out.push_back(u'\uFFFD');
      ++at;
      continue;
    }
    // The first out-of-range byte is not consumed and is read again as a lead: E2 82 41 gives one
    // U+FFFD for E2 82, then A.
    std::size_t valid = 1;
    for (; valid < length && at + valid < utf8.size(); ++valid) {
      const auto next = static_cast<unsigned char>(utf8[at + valid]);
      if (next < (valid == 1 ? low : 0x80) || next > (valid == 1 ? high : 0xBF)) break;
      point = point << 6 | (next & 0x3F);
    }
    at += valid;
    if (valid < length) {
      out.push_back(u'\uFFFD');  // one for the longest start of a sequence
    } else if (point >= 0x10000) {
      point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
  }
  return out;
}

std::string toUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t at = 0; at < utf16.size(); ++at) {
    std::uint32_t point = utf16[at];
    // Only a high surrogate followed by a low one forms a pair: D83D DE00 gives 0x1F600, written
    // F0 9F 98 80. Any other surrogate becomes U+FFFD.
    if (point >= 0xD800 && point < 0xDC00 && at + 1 < utf16.size() && utf16[at + 1] >= 0xDC00 &&
        utf16[at + 1] < 0xE000) {
      point = 0x10000 + ((point - 0xD800) << 10) + (utf16[++at] - 0xDC00);
    } else if (point >= 0xD800 && point < 0xE000) {
      point = 0xFFFD;
    }
    if (point < 0x80) {
      out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | point >> 6));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | point >> 12));
      out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | point >> 18));
      out.push_back(static_cast<char>(0x80 | (point >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
  }
  return out;
}

std::u16string fold(std::u16string_view name) {
  std::u16string folded(name);
  // The length is kept, and each half of a surrogate pair folds on its own.
  for (char16_t& unit : folded) unit = upcase(unit);
  return folded;
}

namespace {

bool isSeparator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

bool isAsciiLetter(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z');
}

}  // namespace

bool windowsRefusesName(std::u16string_view name) {
  // Control characters include NUL; colon, slash, dots and device names are left to
  // namesAnotherPlace.
  if (name.size() > kLongestName) return true;
  for (char16_t unit : name) {
    if (unit < 0x20 || std::u16string_view(u"<>\"|?*").find(unit) != std::u16string_view::npos) {
      return true;
    }
  }
  return false;
}

std::size_t systemPathUnits(std::string_view fullPath) {
  // A character above U+FFFF counts twice toward kLongestPath.
  return toUtf16(literalPath(fullPath)).size();
}

std::optional<std::string_view> namesAnotherPlace(std::u16string_view name) {
  // The first matching check gives the reason, so "a:b" reports the colon, and a device name is
  // reported only when nothing earlier matches.
  if (name.empty()) return "an empty element";
  if (name == u"." || name == u"..") return "a relative element";
  if (name.find(u'\0') != std::u16string_view::npos) return "a NUL character";
  if (name.find(u':') != std::u16string_view::npos) return "a colon (a drive or a data stream)";
  if (name.find(u'/') != std::u16string_view::npos) return "a \"/\" inside an element";
  if (isDeviceName(toUtf8(name))) return "a device name";
  return std::nullopt;
}

std::optional<std::pair<std::u16string, std::size_t>> volumeOf(std::u16string_view path) {
  // This needs a letter, a colon and a backslash, so "C:" alone or "C:/x" is no volume. The volume
  // keeps its spelling, and its length includes the separator.
  if (path.size() >= 3 && isAsciiLetter(path[0]) && path[1] == u':' && path[2] == u'\\') {
    return std::pair{std::u16string(path.substr(0, 2)), std::size_t{3}};
  }
  // Literal "\\?\" and device "\\.\" texts are not shares, and "\\a\b" is the shortest share.
  if (path.size() < 5 || path[0] != u'\\' || path[1] != u'\\' || path[2] == u'?' ||
      path[2] == u'.') {
    return std::nullopt;
  }
  const std::size_t server = path.find(u'\\', 2);
  // An empty server name or an empty share name gives no volume.
  if (server == std::u16string_view::npos || server == 2) return std::nullopt;
  std::size_t share = path.find(u'\\', server + 1);
  if (share == server + 1) return std::nullopt;
  if (share == std::u16string_view::npos) share = path.size();
  // Without a separator after the share, the length stops at the end: "\\srv\share" gives 11 and
  // "\\srv\share\a" gives 12.
  return std::pair{std::u16string(path.substr(0, share)), std::min(share + 1, path.size())};
}

std::vector<std::u16string_view> splitElements(std::u16string_view rest) {
  std::vector<std::u16string_view> elements;
  // Splits only on backslash: "a\b\" gives a, b and an empty element, and an empty rest gives
  // none.
  if (rest.empty()) return elements;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = rest.find(u'\\', start);
    elements.push_back(rest.substr(start, end - start));
    if (end == std::u16string_view::npos) return elements;
    start = end + 1;
  }
}

std::string windowsFullPath(std::string_view path, std::string_view currentDirectory) {
  // As the system reads the text: invalid UTF-8 already replaced.
  const std::u16string wide = toUtf16(path);
  std::u16string_view rest = wide;
  // A literal name skips completion, dot trimming and ".." resolution.
  if (rest.size() >= 4 && rest[0] == u'\\' && rest[1] == u'\\' && rest[2] == u'?' &&
      rest[3] == u'\\') {
    return canonicalPath(toUtf8(wide));  // a literal name is taken as it is
  }
  std::u16string prefix;
  std::vector<std::u16string> elements;
  const std::u16string current = toUtf16(currentDirectory);
  const auto currentVolume = volumeOf(current);
  const auto inherit = [&] {  // the current directory's volume and elements
    prefix = currentVolume->first;
    for (std::u16string_view e :
         splitElements(std::u16string_view(current).substr(currentVolume->second))) {
      elements.emplace_back(e);
    }
  };
  // Either separator works here: "//srv/share/a/../b" takes the prefix "\\srv\share" and ends as
  // "\\srv\share\b" before canonical form.
  if (rest.size() >= 2 && isSeparator(rest[0]) && isSeparator(rest[1])) {
    // A share "\\server\share" or a device "\\.\name": the first two
    // elements are the prefix, which ".." never removes.
    std::size_t at = 2;
    for (int part = 0; part < 2 && at <= rest.size(); ++part) {
      std::size_t end = at;
      while (end < rest.size() && !isSeparator(rest[end])) ++end;
      prefix += u'\\';
      prefix.append(rest.substr(at, end - at));
      at = end + 1;
    }
    prefix.insert(0, u"\\");
    // at is one past the end when the prefix ends the text, hence the clamp.
    rest = rest.substr(std::min(at, rest.size()));
  } else if (rest.size() >= 2 && isAsciiLetter(rest[0]) && rest[1] == u':') {
    // Drives are compared folded, so "c:x" with current directory "C:\Users" gives "C:\Users\x",
    // while a relative path on another drive starts at that drive's root.
    const bool currentDrive =
        currentVolume && fold(rest.substr(0, 2)) == fold(currentVolume->first);
    if (rest.size() >= 3 && isSeparator(rest[2])) {
      prefix = rest.substr(0, 2);
    } else if (currentDrive) {
      inherit();
    } else {
      prefix = rest.substr(0, 2);
    }
    rest = rest.substr(2);
  } else if (!rest.empty() && isSeparator(rest[0])) {
    // A rooted "\x" takes the current volume, a share included, or "C:" when there is none.
    prefix = currentVolume ? currentVolume->first : u"C:";
  } else if (currentVolume) {
    inherit();
  }
  const bool endsWithSeparator = !rest.empty() && isSeparator(rest.back());
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    std::u16string element(rest.substr(start, end - start));
    const bool last = end >= rest.size();
    start = end + 1;
    // ".." never removes the prefix, so "C:\..\x" gives "C:\x".
    if (element.empty() || element == u".") continue;
    if (element == u"..") {
      if (!elements.empty()) elements.pop_back();
      continue;
    }
    // An element followed by a separator loses one trailing dot.
    if (!last && element.back() == u'.') element.pop_back();
    elements.push_back(std::move(element));
  }
  std::u16string full = prefix + u"\\";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) full += u'\\';
    full += elements[i];
  }
  // "C:\a.\" keeps its separator and gives "C:\a\", while "C:\x\abc. ." gives "C:\x\abc". Trimming
  // stops at the separator after the prefix.
  if (endsWithSeparator && !elements.empty()) {
    full += u'\\';
  } else {
    // The last element loses every trailing dot and blank.
    while (full.size() > prefix.size() + 1 && (full.back() == u'.' || full.back() == u' ')) {
      full.pop_back();
    }
  }
  return canonicalPath(toUtf8(full));
}

}  // namespace tolvane
