// Decimal numbers read from text that others wrote (headers, addresses, the
// environment), without exceptions: a number that does not fit is refused
// like any other malformed text.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tolvane {

// The value of `text` when it is nothing but decimal digits (no sign, no
// blanks) and fits in the unsigned type T; nothing otherwise.
template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
  static_assert(std::is_unsigned_v<T>, "a sign is never part of these numbers");
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace tolvane
