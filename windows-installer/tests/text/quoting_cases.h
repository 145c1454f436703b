// Argument lists whose quoting must read back exactly: blanks, tabs, quotes,
// backslashes before quotes and at the end, empty arguments, non-ASCII text.
// Shared by the round trip through the documented rules and, in the Windows
// build, through CommandLineToArgvW.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tolvane::testing {

inline const std::vector<std::vector<std::wstring>>& quotingCases() {
  static const std::vector<std::vector<std::wstring>> cases = {
      {L""},
      {L"", L"", L"x"},
      {L"plain"},
      {L"two words"},
      {L"tab\there"},
      {L"say \"hi\""},
      {L"\""},
      {L"\"\""},
      {L"C:\\dir\\"},
      {L"C:\\dir with blank\\"},
      {L"C:\\dir with blank\\\\"},
      {L"a\\\"b"},
      {L"a\\\\\"b"},
      {L"\\\\server\\share\\x y"},
      {L"a\\b c\\\\d"},
      {L"岚舟 安装", L"C:\\Users\\张三\\Desktop\\岚舟.lnk"},
      {L"O'Brien", L"O\u2019Brien"},
      {L"-NoProfile", L"-ExecutionPolicy", L"Bypass", L"-Command",
       L"$s=(New-Object -COM WScript.Shell).CreateShortcut('C:\\a b\\x.lnk');$s.Save()"},
  };
  return cases;
}

// Arguments shown readably in a failure message.
inline std::string shownArguments(const std::vector<std::wstring>& arguments) {
  std::string text;
  for (const std::wstring& argument : arguments) {
    text += '[';
    for (const wchar_t c : argument) {
      if (c >= 0x20 && c < 0x7F) {
        text += static_cast<char>(c);
      } else {
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
        text += escaped;
      }
    }
    text += ']';
  }
  return text;
}

}  // namespace tolvane::testing
