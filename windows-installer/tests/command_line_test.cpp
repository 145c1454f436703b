#include "command_line.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "win32.h"

namespace tolvane {
namespace {

// The arguments after the program name, as a started program sees them.
std::vector<std::wstring> splitLikeWindows(const std::wstring& arguments) {
  const std::wstring commandLine = L"prog.exe " + arguments;
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(commandLine.c_str(), &count);
  std::vector<std::wstring> result;
  for (int i = 1; i < count; ++i) result.emplace_back(argv[i]);
  ::LocalFree(argv);
  return result;
}

std::string shown(const std::vector<std::wstring>& arguments) {
  std::string text;
  for (const std::wstring& a : arguments) {
    text += '[';
    text += narrow(a);
    text += ']';
  }
  return text;
}

// A wrong rule splits an argument in two, drops a backslash from a path or
// lets a quote end the script early: PowerShell then gets another command.
TEST(WindowsQuoting, RoundTripsThroughCommandLineToArgvW) {
  const std::vector<std::vector<std::wstring>> cases = {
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
  for (const auto& arguments : cases) {
    EXPECT_EQ(splitLikeWindows(windowsCommandLine(arguments)), arguments) << shown(arguments);
  }
}

// Needless quotes or escapes would change the exact command line PowerShell
// receives; a missing escape is caught by the round trip above.
TEST(WindowsQuoting, QuotesOnlyWhatNeedsIt) {
  const struct {
    std::wstring argument;
    std::wstring quoted;
  } cases[] = {
      {L"-NoProfile", L"-NoProfile"},
      {L"C:\\dir\\", L"C:\\dir\\"},
      {L"a\\\\b", L"a\\\\b"},
      {L"", L"\"\""},
      {L"a b", L"\"a b\""},
      {L"a\tb", L"\"a\tb\""},
      {L"a\"b", L"\"a\\\"b\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      {L"a b\\", L"\"a b\\\\\""},
      {L"a\\b c", L"\"a\\b c\""},
      {L"岚舟", L"岚舟"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteWindowsArgument(c.argument), c.quoted) << narrow(c.argument);
  }
  EXPECT_EQ(windowsCommandLine({L"a", L"", L"b c"}), L"a \"\" \"b c\"");
}

// Doubling only U+0027 lets a folder named O’Brien end the string early and
// run the rest of its name as PowerShell code.
TEST(PowerShellQuoting, DoublesEveryKindOfSingleQuoteAndNothingElse) {
  const struct {
    std::wstring text;
    std::wstring quoted;
  } cases[] = {
      {L"", L""},
      {L"C:\\Users\\a\\Desktop\\岚舟.lnk", L"C:\\Users\\a\\Desktop\\岚舟.lnk"},
      {L"O'Brien", L"O''Brien"},
      {L"O\u2018Brien", L"O\u2018\u2018Brien"},
      {L"O\u2019Brien", L"O\u2019\u2019Brien"},
      {L"O\u201ABrien", L"O\u201A\u201ABrien"},
      {L"O\u201BBrien", L"O\u201B\u201BBrien"},
      {L"''", L"''''"},
      {L"'\u2019", L"''\u2019\u2019"},
      // Double quotes, backticks, $ and the other typographic quotes mean
      // nothing inside a single-quoted string.
      {L"\"`$x\u201C\u201D\u201E\u2032", L"\"`$x\u201C\u201D\u201E\u2032"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quotePowerShellLiteral(c.text), c.quoted) << narrow(c.text);
  }
}

}  // namespace
}  // namespace tolvane
