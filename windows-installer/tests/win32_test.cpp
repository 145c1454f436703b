#include "win32.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Texts cross the system boundary in both directions: a faulty conversion
// garbles Chinese paths or splits characters outside the BMP.
TEST(Utf, RoundTripsAndReplacesInvalidBytes) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const Case cases[] = {
      {"", L""},
      {"Tolvane", L"Tolvane"},
      {"岚舟.lnk", L"\u5c9a\u821f.lnk"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},  // surrogate pair
  };
  for (const Case& c : cases) {
    EXPECT_EQ(widen(c.utf8), c.utf16);
    EXPECT_EQ(narrow(c.utf16), c.utf8);
  }
  EXPECT_EQ(widen("a\xFF"
                  "b"),
            L"a\uFFFDb");
  EXPECT_EQ(widen("\xE5\xB2"), L"\uFFFD");  // cut-off sequence
  EXPECT_EQ(narrow(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(ErrorText, IsNeverEmptyAndHasNoTrailingDot) {
  const std::string known = systemErrorText(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(known.empty());
  EXPECT_NE(known.back(), '.');
  EXPECT_EQ(known.find('\n'), std::string::npos);
  EXPECT_EQ(systemErrorText(0x2BADBEEF), "error 732806895");
  EXPECT_EQ(operationError("open", "C:\\x", 0x2BADBEEF).error(), "open C:\\x: error 732806895");
}

}  // namespace
}  // namespace tolvane
