// The quoting read back by Windows itself; the round trip through the
// documented rules runs natively as well (text/command_line_test.cpp).
#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "argument_rules.h"
#include "command_line.h"
#include "quoting_cases.h"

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

TEST(WindowsQuoting, RoundTripsThroughCommandLineToArgvW) {
  for (const auto& arguments : testing::quotingCases()) {
    EXPECT_EQ(splitLikeWindows(windowsCommandLine(arguments)), arguments)
        << testing::shownArguments(arguments);
  }
}

// The native tests and the fuzz target trust the documented rules in place of
// the system: a rule written wrongly there would let them pass quoting that
// Windows reads differently.
TEST(WindowsQuoting, DocumentedRulesReadLikeCommandLineToArgvW) {
  const std::wstring commandLines[] = {
      L"a b\tc",    L"  a   b  ",    L"\"a b\" c",     L"a\"b c\"d",      L"a\\b\\\\c",
      L"a\\\"b",    L"a\\\\\"b c\"", L"a\\\\\\\"b",    L"\"a\\\\\" b",    L"\"unclosed b",
      L"\"\" \"\"", L"x\\",          L"\"x\\\\\"\\\\", L"岚舟 \"张 三\"",
  };
  for (const std::wstring& commandLine : commandLines) {
    EXPECT_EQ(testing::splitDocumentedArguments(commandLine), splitLikeWindows(commandLine))
        << testing::shownArguments({commandLine});
  }
}

}  // namespace
}  // namespace tolvane
