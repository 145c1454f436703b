#include "command_line.h"

namespace tolvane {
namespace {

bool needsQuotes(std::wstring_view argument) {
  return argument.empty() || argument.find_first_of(L" \t\"") != std::wstring_view::npos;
}

// PowerShell ends a single-quoted string at any of these, not only at '.
bool isPowerShellSingleQuote(wchar_t c) {
  return c == L'\'' || c == L'\u2018' || c == L'\u2019' || c == L'\u201A' || c == L'\u201B';
}

}  // namespace

std::wstring quoteWindowsArgument(std::wstring_view argument) {
  if (!needsQuotes(argument)) return std::wstring(argument);
  std::wstring quoted = L"\"";
  size_t backslashes = 0;  // pending, written once we know what follows them
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');  // they precede the closing quote
  quoted += L'"';
  return quoted;
}

std::wstring windowsCommandLine(const std::vector<std::wstring>& arguments) {
  std::wstring commandLine;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) commandLine += L' ';
    commandLine += quoteWindowsArgument(arguments[i]);
  }
  return commandLine;
}

std::wstring quotePowerShellLiteral(std::wstring_view text) {
  std::wstring quoted;
  quoted.reserve(text.size());
  for (const wchar_t c : text) {
    if (isPowerShellSingleQuote(c)) quoted += c;
    quoted += c;
  }
  return quoted;
}

}  // namespace tolvane
