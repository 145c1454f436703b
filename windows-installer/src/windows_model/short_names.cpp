#include "short_names.h"

#include <algorithm>

namespace tolvane {
namespace {

constexpr std::size_t kShortBase = 8;
constexpr std::size_t kShortExtension = 3;

bool isDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }
bool isHexDigit(char16_t unit) { return isDigit(unit) || (unit >= u'A' && unit <= u'F'); }

char16_t capital(char16_t unit) {
  return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

std::u16string capitals(std::u16string_view text) {
  std::u16string out(text);
  std::transform(out.begin(), out.end(), out.begin(), capital);
  return out;
}

// A character a short name holds as it is (letters in either case).
bool isShortNameCharacter(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') || isDigit(unit) ||
         std::u16string_view(u"!#$%&'()-@^_`{}~").find(unit) != std::u16string_view::npos;
}

bool allShortNameCharacters(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), isShortNameCharacter);
}

// The name as base and extension at its one dot; nothing where it has more.
std::optional<std::pair<std::u16string_view, std::u16string_view>> shortNameParts(
    std::u16string_view name) {
  const std::size_t dot = name.find(u'.');
  if (dot == std::u16string_view::npos) return std::pair{name, std::u16string_view()};
  if (name.find(u'.', dot + 1) != std::u16string_view::npos) return std::nullopt;
  return std::pair{name.substr(0, dot), name.substr(dot + 1)};
}

// Whether `name` is a valid short name as it is, so that Windows makes none
// for it.
bool isShortName(std::u16string_view name) {
  const auto parts = shortNameParts(name);
  if (!parts) return false;
  const auto [base, extension] = *parts;
  const bool hasDot = name.size() > base.size();
  return !base.empty() && base.size() <= kShortBase && (!hasDot || !extension.empty()) &&
         extension.size() <= kShortExtension && allShortNameCharacters(base) &&
         allShortNameCharacters(extension);
}

// A part of a long name as a short name holds it; `beyondAscii` is what a
// character beyond ASCII becomes (nothing for none).
std::u16string shortened(std::u16string_view part, std::optional<char16_t> beyondAscii) {
  std::u16string out;
  for (char16_t unit : part) {
    if (unit == u' ' || unit == u'.') continue;
    if (unit >= 0x80) {
      if (beyondAscii) out += *beyondAscii;
    } else {
      out += isShortNameCharacter(unit) ? capital(unit) : u'_';
    }
  }
  return out;
}

}  // namespace

std::optional<NumberedShortName> numberedShortName(std::u16string_view name) {
  const auto parts = shortNameParts(name);
  if (!parts) return std::nullopt;
  const auto [base, extension] = *parts;
  const std::size_t tilde = base.rfind(u'~');
  if (tilde == 0 || tilde == std::u16string_view::npos || base.size() > kShortBase ||
      extension.size() > kShortExtension || (name.size() > base.size() && extension.empty())) {
    return std::nullopt;
  }
  const std::u16string_view digits = base.substr(tilde + 1);
  // Windows counts from 1.
  if (digits.empty() || digits[0] == u'0' || !std::all_of(digits.begin(), digits.end(), isDigit)) {
    return std::nullopt;
  }
  if (!allShortNameCharacters(base) || !allShortNameCharacters(extension)) return std::nullopt;
  return NumberedShortName{capitals(base.substr(0, tilde)), digits.size(), capitals(extension)};
}

std::vector<ShortNameSource> shortNameSources(std::u16string_view longName) {
  std::vector<ShortNameSource> sources;
  if (isShortName(longName)) return sources;
  std::u16string_view name = longName;
  while (!name.empty() && name.front() == u'.') name.remove_prefix(1);
  const std::size_t dot = name.rfind(u'.');
  const std::u16string_view base = name.substr(0, dot);
  const std::u16string_view extension =
      dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot + 1);
  for (const std::optional<char16_t> beyondAscii :
       {std::optional<char16_t>(u'_'), std::optional<char16_t>()}) {
    ShortNameSource source{shortened(base, beyondAscii),
                           shortened(extension, beyondAscii).substr(0, kShortExtension)};
    const bool known = std::any_of(sources.begin(), sources.end(), [&](const ShortNameSource& s) {
      return s.base == source.base && s.extension == source.extension;
    });
    if (!known) sources.push_back(std::move(source));
  }
  return sources;
}

bool couldBeShortNameOf(const NumberedShortName& name, const ShortNameSource& source) {
  if (name.extension != source.extension) return false;
  const std::u16string_view base = source.base;
  // "LONGFI~1", "LONGF~10": the stem gives way to the digits.
  if (name.digits < 7) {
    const std::size_t length = std::min(base.size(), 7 - name.digits);
    if (length > 0 && name.stem == base.substr(0, length)) return true;
  }
  // "LO1A2B~1": two characters and four hexadecimal digits of a hash.
  const std::size_t kept = std::min<std::size_t>(base.size(), 2);
  const std::u16string_view stem = name.stem;
  return stem.size() == kept + 4 && stem.substr(0, kept) == base.substr(0, kept) &&
         std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(kept), stem.end(), isHexDigit);
}

}  // namespace tolvane
