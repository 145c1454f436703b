#include "ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

// Host names, encodings, extensions and digests compare without regard to the
// case of Latin letters only: folding anything else would let "ＥＸＥ" pass as
// ".exe" or change bytes of UTF-8 names.
TEST(Ascii, FoldsLatinLettersOnly) {
  EXPECT_EQ(toLowerAscii("HeLLo-Ä-Ω"), "hello-Ä-Ω");
  EXPECT_TRUE(equalsIgnoringAsciiCase("GZip", "gzip"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("gzip", "gzi"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("Ä", "ä"));
  EXPECT_TRUE(endsWithIgnoringAsciiCase("C:\\x\\POWERSHELL.EXE", ".exe"));
  EXPECT_FALSE(endsWithIgnoringAsciiCase("exe", ".exe"));
  EXPECT_FALSE(endsWithIgnoringAsciiCase("C:\\x\\powershell.ＥＸＥ", ".exe"));
}

TEST(Ascii, TrimsAndSplitsLists) {
  EXPECT_EQ(trimAsciiSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(trimAsciiSpace("   "), "");
  const std::vector<std::string_view> expected = {"a", " b ", "c"};
  EXPECT_EQ(splitList(";a;; b ;c;", ';'), expected);
  EXPECT_TRUE(splitList("", ',').empty());
}

}  // namespace
}  // namespace tolvane
