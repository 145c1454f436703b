#include "path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

struct JoinCase {
  std::vector<std::string> elements;
  std::string expected;
};

std::string join(const std::vector<std::string>& e) {
  switch (e.size()) {
    case 1:
      return joinPath({e[0]});
    case 2:
      return joinPath({e[0], e[1]});
    case 3:
      return joinPath({e[0], e[1], e[2]});
    default:
      return joinPath({e[0], e[1], e[2], e[3]});
  }
}

// A wrong canonical form lets an archive entry slip past the containment check
// or puts the installation in the wrong folder.
TEST(PathJoin, JoinsAndCanonicalises) {
  const JoinCase cases[] = {
      {{"C:\\Users\\a\\AppData\\Local", "Tolvane"}, "C:\\Users\\a\\AppData\\Local\\Tolvane"},
      {{"C:\\Users\\a\\AppData\\Local\\", "Tolvane"}, "C:\\Users\\a\\AppData\\Local\\Tolvane"},
      {{"C:\\", "x"}, "C:\\x"},
      {{"C:\\"}, "C:\\"},
      {{"C:\\a\\..\\.."}, "C:\\"},
      {{"C:\\a", "..\\..\\..\\b"}, "C:\\b"},
      {{"C:", "x"}, "C:x"},
      {{"D:", "x", "y"}, "D:x\\y"},
      {{"D:x", ".."}, "D:."},
      {{"\\\\server\\share", "x"}, "\\\\server\\share\\x"},
      {{"\\\\server\\share\\x", "..\\..\\y"}, "\\\\server\\share\\y"},
      {{"\\\\server\\share\\"}, "\\\\server\\share\\"},
      {{"//server/share/x/"}, "\\\\server\\share\\x"},
      {{"a", ".", "b"}, "a\\b"},
      {{"a", "..", ".."}, ".."},
      {{"..", "x"}, "..\\x"},
      {{"a\\..\\..\\x"}, "..\\x"},
      {{"a\\b\\", "..", "c"}, "a\\c"},
      {{"a", "", "b"}, "a\\b"},
      {{"", "", ""}, ""},
      {{"a\\.."}, "."},
      {{"C:/Temp//x///y/"}, "C:\\Temp\\x\\y"},
      {{"\\x", "..", ".."}, "\\"},
      {{"C:\\d", "\\abs"}, "C:\\d\\abs"},
      {{"C:\\d", "C:\\x"}, "C:\\d\\C:\\x"},
      {{"C:\\d", "..\\d2\\x"}, "C:\\d2\\x"},
      {{"C:\\d", "x.\\f"}, "C:\\d\\x.\\f"},
      {{"C:\\d", "...", "x"}, "C:\\d\\...\\x"},
  };
  for (const JoinCase& c : cases) {
    std::string shown;
    for (const auto& e : c.elements) shown += "[" + e + "]";
    EXPECT_EQ(join(c.elements), c.expected) << shown;
  }
}

// The containment check itself: a prefix match without the separator would
// let "Tolvane2" in, a case-blind one would treat different names alike.
TEST(Containment, IsABytePrefixFollowedByASeparator) {
  struct Case {
    std::string target, root;
    bool inside;
  };
  const Case cases[] = {
      {"C:\\L\\Tolvane", "C:\\L\\Tolvane", true},
      {"C:\\L\\Tolvane\\a", "C:\\L\\Tolvane", true},
      {"C:\\L\\Tolvane\\a\\b", "C:\\L\\Tolvane", true},
      {"C:\\L\\Tolvane2\\x", "C:\\L\\Tolvane", false},
      {"C:\\L\\Tolvan", "C:\\L\\Tolvane", false},
      {"C:\\L", "C:\\L\\Tolvane", false},
      {"C:\\L\\tolvane\\a", "C:\\L\\Tolvane", false},
      {"c:\\L\\Tolvane\\a", "C:\\L\\Tolvane", false},
      {"D:\\L\\Tolvane\\a", "C:\\L\\Tolvane", false},
      {"C:\\x", "C:\\", true},  // a drive root already ends in its separator
      {"C:\\", "C:\\", true},
      {"D:\\x", "C:\\", false},
      {"\\\\s\\share\\T\\a", "\\\\s\\share\\T", true},
      {"x", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWithin(c.target, c.root), c.inside) << c.target;
}

// The folder creation walks up by parentPath: a wrong parent at a root loops
// or creates folders in the wrong place.
TEST(PathParts, ParentAndAbsoluteFormsAndSlashes) {
  const std::pair<std::string, std::string> parents[] = {
      {"C:\\a\\b", "C:\\a"},
      {"C:\\a", "C:\\"},
      {"C:\\", "C:\\"},
      {"\\\\server\\share\\x", "\\\\server\\share"},
      {"a", ""}};
  for (const auto& [path, parent] : parents) EXPECT_EQ(parentPath(path), parent) << path;

  const std::pair<std::string, bool> absolute[] = {
      {"C:\\x", true}, {"c:/x", true}, {"\\\\server\\share", true}, {"C:x", false}, {"\\x", false},
      {"x", false},    {"", false},    {"\\\\\\x", false}};
  for (const auto& [path, expected] : absolute) EXPECT_EQ(isAbsolutePath(path), expected) << path;

  EXPECT_EQ(withBackslashes("Tolvane/a/b\\c"), "Tolvane\\a\\b\\c");

  // Only a resolved drive or share path gets the literal prefix: a device
  // path keeps its own, and a relative one would be resolved again.
  const std::pair<std::string, std::string> literal[] = {
      {"C:\\a\\b", "\\\\?\\C:\\a\\b"},
      {"C:\\", "\\\\?\\C:\\"},
      {"\\\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\?\\C:\\x", "\\\\?\\C:\\x"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {"relative", "relative"}};
  for (const auto& [path, expected] : literal) EXPECT_EQ(literalPath(path), expected) << path;
  EXPECT_TRUE(isDriveRoot("C:\\"));
  EXPECT_FALSE(isDriveRoot("C:\\a"));
  EXPECT_FALSE(isDriveRoot("C:"));
}

}  // namespace
}  // namespace tolvane
