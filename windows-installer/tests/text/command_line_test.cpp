#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "argument_rules.h"
#include "quoting_cases.h"

namespace tolvane {
namespace {

using testing::quotingCases;
using testing::shownArguments;

// A wrong rule splits an argument in two, drops a backslash from a path or
// lets a quote end the script early: PowerShell then gets another command.
TEST(WindowsQuoting, RoundTripsThroughTheDocumentedRules) {
  for (const auto& arguments : quotingCases()) {
    EXPECT_EQ(testing::splitDocumentedArguments(windowsCommandLine(arguments)), arguments)
        << shownArguments(arguments);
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
    EXPECT_EQ(quoteWindowsArgument(c.argument), c.quoted) << shownArguments({c.argument});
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
    EXPECT_EQ(quotePowerShellLiteral(c.text), c.quoted) << shownArguments({c.text});
    // Read back as PowerShell reads it, the string ends exactly where the
    // installer closes it and holds the text unchanged.
    const std::wstring script = L"'" + c.quoted + L"'";
    std::size_t end = 0;
    EXPECT_EQ(testing::readPowerShellLiteral(script, end), c.text) << shownArguments({c.text});
    EXPECT_EQ(end, script.size()) << shownArguments({c.text});
  }
}

}  // namespace
}  // namespace tolvane
