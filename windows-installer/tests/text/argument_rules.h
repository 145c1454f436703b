// How a started program reads its command line back, written from Microsoft's
// documented rules ("Parsing C++ command-line arguments"), for checking the
// quoting where CommandLineToArgvW is not at hand (the native build, the
// fuzz targets). The Windows unit tests compare it with CommandLineToArgvW.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::testing {

// The arguments of `arguments`, a command line without the program name (the
// program name has rules of its own and is never quoted by the installer):
// - blanks and tabs separate arguments outside double quotes;
// - a double quote starts or ends a quoted part, which may sit inside an
//   argument and holds blanks and tabs; inside one, two double quotes in a
//   row give one literal double quote;
// - 2n backslashes before a double quote give n backslashes, and the quote
//   starts or ends a quoted part; 2n+1 backslashes give n backslashes and a
//   literal double quote;
// - any other backslash is literal;
// - a command line that ends inside a quoted part ends the last argument.
inline std::vector<std::wstring> splitDocumentedArguments(std::wstring_view arguments) {
  std::vector<std::wstring> result;
  std::size_t i = 0;
  const auto isBlank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  for (;;) {
    while (i < arguments.size() && isBlank(arguments[i])) ++i;
    if (i == arguments.size()) return result;
    std::wstring argument;
    bool quoted = false;
    while (i < arguments.size() && (quoted || !isBlank(arguments[i]))) {
      if (arguments[i] == L'\\') {
        std::size_t backslashes = 0;
        while (i < arguments.size() && arguments[i] == L'\\') ++backslashes, ++i;
        if (i < arguments.size() && arguments[i] == L'"') {
          argument.append(backslashes / 2, L'\\');
          if (backslashes % 2 == 1) {
            argument += L'"';
            ++i;
          }  // else the quote is read as a delimiter on the next turn
        } else {
          argument.append(backslashes, L'\\');
        }
      } else if (arguments[i] == L'"') {
        if (quoted && i + 1 < arguments.size() && arguments[i + 1] == L'"') {
          argument += L'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument += arguments[i++];
      }
    }
    result.push_back(std::move(argument));
  }
}

// The text of a single-quoted PowerShell string starting at `script`'s first
// character, as PowerShell's tokenizer reads it: any of the five single-quote
// characters opens and closes it, and two of them in a row stand for the
// second one. `end` receives the index just past the closing quote, or npos
// when the string is not closed.
inline std::wstring readPowerShellLiteral(std::wstring_view script, std::size_t& end) {
  const auto isSingleQuote = [](wchar_t c) {
    return c == L'\'' || c == L'\u2018' || c == L'\u2019' || c == L'\u201A' || c == L'\u201B';
  };
  end = std::wstring_view::npos;
  std::wstring text;
  if (script.empty() || !isSingleQuote(script[0])) return text;
  for (std::size_t i = 1; i < script.size(); ++i) {
    if (isSingleQuote(script[i])) {
      if (i + 1 < script.size() && isSingleQuote(script[i + 1])) {
        text += script[++i];
        continue;
      }
      end = i + 1;
      return text;
    }
    text += script[i];
  }
  return text;
}

}  // namespace tolvane::testing
