#include "windows_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "full_path_cases.h"

namespace tolvane {
namespace {

constexpr std::string_view kRoot = "C:\\Users\\maker\\AppData\\Local\\Tolvane";
constexpr std::string_view kHome = "C:\\Users\\maker";

std::string inRoot(std::string_view relative) {
  return std::string(kRoot) + "\\" + std::string(relative);
}

Status writeFile(WindowsModel& model, std::string_view path, std::string_view content = "x",
                 bool readOnly = false) {
  Expected<std::unique_ptr<OutputFile>> file = model.createFile(path, readOnly);
  if (!file.ok()) return file.status();
  if (Status status = file.value()->write(content); !status.ok()) return status;
  return file.value()->close();
}

TEST(WindowsModelFullPath, FormsPathsAsTheSystemCallDoes) {
  WindowsModel model(kRoot, kHome);
  const std::string base = std::string(kHome) + "\\b";
  for (const testing::FullPathCase& c : testing::kFullPathCases) {
    const Expected<std::string> full = model.fullPath(base + std::string(c.below));
    ASSERT_TRUE(full.ok()) << c.below;
    EXPECT_EQ(full.value(), base + std::string(c.full)) << c.below;
  }
  // Relative forms are completed from the current directory and drive.
  const std::pair<std::string_view, std::string_view> relative[] = {
      {"rel\\y", "C:\\Users\\maker\\rel\\y"},
      {"\\root", "C:\\root"},
      {"C:rel", "C:\\Users\\maker\\rel"},
      {"D:rel", "D:\\rel"},
      {"..\\..\\..\\..", "C:\\"},
      {"\\\\server\\share\\a\\..\\..", "\\\\server\\share\\"},
  };
  for (const auto& [path, expected] : relative) {
    EXPECT_EQ(model.fullPath(path).value(), expected) << path;
  }
  // As the installer hands a name to the system: an invalid byte is U+FFFD.
  EXPECT_EQ(model.fullPath("C:\\a\\b-\xff\xe4\xb8.txt").value(), "C:\\a\\b-\uFFFD\uFFFD.txt");
}

// Two spellings NTFS takes for one name, and two it keeps apart.
TEST(WindowsModelNames, CompareOneUnitAtATimeThroughTheUpcaseTable) {
  const std::pair<std::string_view, std::string_view> same[] = {
      {"data", "DATA"}, {"Ärger.txt", "ärger.txt"},     {"σ", "Σ"},           {"ǆ", "Ǆ"},
      {"ａｂ", "ＡＢ"}, {"Tolvane.exe", "tolvane.EXE"}, {"яблоко", "ЯБЛОКО"}, {"ÿ", "Ÿ"},
      {"ς", "Σ"},  // as a volume formatted by Windows XP or Vista folds it
  };
  const std::pair<std::string_view, std::string_view> apart[] = {
      // Windows' table keeps a letter apart whose capital's own small letter
      // is another: the dotless i, the long s, the micro sign, the Greek
      // symbol forms, the title-case digraphs.
      {"ı", "I"},       {"ſ", "S"},  {"µ", "Μ"},  {"ϐ", "Β"}, {"ǅ", "Ǆ"},  // kept apart
      {"ß", "SS"},      {"ᾀ", "ἈΙ"}, {"ᾲ", "ᾺΙ"},                          // no full case mapping
      {"é", "e\u0301"},                                                    // no normalisation
      {"𐐨", "𐐀"},       // beyond one UTF-16 unit nothing folds
      {"K", "\u212A"},  // the Kelvin sign is not K
  };
  for (const auto& [a, b] : same) {
    WindowsModel model(kRoot, kHome);
    ASSERT_TRUE(model.makeFolder(std::string(kRoot)).ok());
    ASSERT_TRUE(writeFile(model, inRoot(a), "first").ok()) << a;
    ASSERT_TRUE(writeFile(model, inRoot(b), "second").ok()) << b;
    const std::vector<WindowsModel::Entry> expected = {{"", true, false, ""},
                                                       {std::string(a), false, false, "second"}};
    EXPECT_EQ(model.contents(), expected) << a << " " << b;
    EXPECT_EQ(model.identity(inRoot(a)), model.identity(inRoot(b))) << a << " " << b;
  }
  for (const auto& [a, b] : apart) {
    WindowsModel model(kRoot, kHome);
    ASSERT_TRUE(model.makeFolder(std::string(kRoot)).ok());
    ASSERT_TRUE(writeFile(model, inRoot(a)).ok()) << a;
    ASSERT_TRUE(writeFile(model, inRoot(b)).ok()) << b;
    EXPECT_EQ(model.contents().size(), 3u) << a << " " << b;
    EXPECT_NE(model.identity(inRoot(a)), model.identity(inRoot(b))) << a << " " << b;
  }
}

// The Greek letters with a iota below whose simple capital is one unit (the
// full capital is two): missed by a table made from full case mappings, and
// under Wine the second file overwrote the first, or failed to open where
// the first was a folder.
TEST(WindowsModelNames, GreekLettersWithIotaFoldToTheirSimpleCapitals) {
  struct Pairs {
    char16_t small, capital, count;
  };
  const Pairs pairs[] = {{u'\u1F80', u'\u1F88', 8}, {u'\u1F90', u'\u1F98', 8},
                         {u'\u1FA0', u'\u1FA8', 8}, {u'\u1FB3', u'\u1FBC', 1},
                         {u'\u1FC3', u'\u1FCC', 1}, {u'\u1FF3', u'\u1FFC', 1}};
  for (const Pairs& p : pairs) {
    for (char16_t i = 0; i < p.count; ++i) {
      const std::string small = toUtf8(std::u16string(1, p.small + i));
      const std::string capital = toUtf8(std::u16string(1, p.capital + i));
      WindowsModel model(kRoot, kHome);
      ASSERT_TRUE(model.makeFolder(inRoot(small)).ok()) << small;
      EXPECT_EQ(writeFile(model, inRoot(capital)).error(),
                "open " + inRoot(capital) + ": Access is denied")
          << small << " " << capital;
      EXPECT_EQ(model.identity(inRoot(small + ".txt")), model.identity(inRoot(capital + ".txt")))
          << small << " " << capital;
    }
  }
}

TEST(WindowsModelNames, ANameIsNeverBothAFileAndAFolder) {
  WindowsModel model(kRoot, kHome);
  ASSERT_TRUE(model.makeFolder(inRoot("x")).ok());
  EXPECT_EQ(writeFile(model, inRoot("X")).error(), "open " + inRoot("X") + ": Access is denied");
  ASSERT_TRUE(writeFile(model, inRoot("data")).ok());
  EXPECT_EQ(model.makeFolder(inRoot("DATA\\sub")).error(),
            "mkdir " + inRoot("DATA") + ": Cannot create a file when that file already exists");
  EXPECT_EQ(writeFile(model, inRoot("data\\x.txt")).error(),
            "open " + inRoot("data\\x.txt") + ": The system cannot find the path specified");
  EXPECT_TRUE(model.violations().empty());
}

TEST(WindowsModelNames, RefusesWhatWindowsRefusesInANameAsWindowsDoes) {
  const std::string longest(255, 'n');
  const std::string cjk255 = [] {
    std::string name;
    for (int i = 0; i < 255; ++i) name += "岚";
    return name;
  }();
  const std::string pair127 = [] {  // 254 UTF-16 units in surrogate pairs, and one more
    std::string name;
    for (int i = 0; i < 127; ++i) name += "𐐨";
    return name;
  }();
  const std::pair<std::string, bool> cases[] = {
      {longest, true},       {longest + "n", false}, {cjk255, true},  {cjk255 + "岚", false},
      {pair127 + "a", true}, {pair127 + "𐐨", false}, {"a?b", false},  {"a*b", false},
      {"a<b", false},        {"a|b", false},         {"a\"b", false}, {"tab\there", false},
      {"trailing. ", true},  {"ｃｏｎ", true},       {"CON2", true},  {"COM10", true},
  };
  const std::string invalid = ": The filename, directory name, or volume label syntax is incorrect";
  for (const auto& [name, allowed] : cases) {
    WindowsModel model(kRoot, kHome);
    ASSERT_TRUE(model.makeFolder(std::string(kRoot)).ok());
    const Status file = writeFile(model, inRoot(name));
    const Status folder = model.makeFolder(inRoot("d\\" + name));
    EXPECT_EQ(file.ok(), allowed) << name;
    EXPECT_EQ(file.error(), allowed ? "" : "open " + inRoot(name) + invalid) << name;
    EXPECT_EQ(folder.ok(), allowed) << name;
    EXPECT_TRUE(model.violations().empty()) << name;
  }
}

// What the extraction must never hand the system: each is recorded, and
// nothing is made.
TEST(WindowsModelViolations, AreRecordedWhateverTheOperation) {
  const std::string outside[] = {
      "C:\\Users\\maker\\AppData\\Local\\Tolvane2\\x",  // a sibling whose name starts like ours
      "C:\\Users\\maker\\AppData\\Local\\x",
      "D:\\x",
      "\\\\server\\share\\x",
      inRoot("CON"),
      inRoot("sub\\nul.txt"),
      inRoot("COM1.log"),
      inRoot("Lpt\u00B9"),
      inRoot("a:stream"),
      inRoot("a\\..\\..\\x"),
      inRoot(".\\x"),
      inRoot("a\\\\x"),
      inRoot("a/x"),
      "relative\\x",
      std::string(inRoot("a")) + std::string(1, '\0') + "b",
  };
  for (const std::string& path : outside) {
    WindowsModel model(kRoot, kHome);
    ASSERT_TRUE(model.makeFolder(std::string(kRoot)).ok());
    const std::vector<WindowsModel::Entry> before = model.contents();
    EXPECT_FALSE(writeFile(model, path).ok()) << path;
    EXPECT_FALSE(model.makeFolder(path).ok()) << path;
    EXPECT_EQ(model.violations().size(), 2u) << path;
    EXPECT_EQ(model.contents(), before) << path;
  }
  // Folders that are there already are no violation: nothing changes.
  WindowsModel model(kRoot, kHome);
  EXPECT_TRUE(model.makeFolder("C:\\Users\\maker").ok());
  EXPECT_TRUE(model.makeFolder("c:\\users").ok());
  EXPECT_TRUE(model.violations().empty());
}

TEST(WindowsModelFiles, AReadOnlyFileIsNotReplacedAndAFolderNotOpened) {
  WindowsModel model(kRoot, kHome);
  ASSERT_TRUE(model.putFile("locked.dll", "v1", true).ok());
  ASSERT_TRUE(model.putFolder("dir").ok());
  EXPECT_EQ(writeFile(model, inRoot("LOCKED.dll")).error(),
            "open " + inRoot("LOCKED.dll") + ": Access is denied");
  EXPECT_EQ(writeFile(model, inRoot("dir")).error(),
            "open " + inRoot("dir") + ": Access is denied");
  ASSERT_TRUE(writeFile(model, inRoot("plain"), "a").ok());
  ASSERT_TRUE(writeFile(model, inRoot("PLAIN"), "b", true).ok());  // now read-only
  const std::vector<WindowsModel::Entry> expected = {{"", true, false, ""},
                                                     {"dir", true, false, ""},
                                                     {"locked.dll", false, true, "v1"},
                                                     {"plain", false, true, "b"}};
  EXPECT_EQ(model.contents(), expected);
}

// A full disk, for inputs that would write without end.
TEST(WindowsModelFiles, LimitsFailAsAFullDisk) {
  WindowsModel model(kRoot, kHome, WindowsModel::Options{.bytes = 10, .nodes = 3});
  ASSERT_TRUE(model.makeFolder(inRoot("a")).ok());  // two nodes
  Expected<std::unique_ptr<OutputFile>> file = model.createFile(inRoot("a\\f"), false);
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file.value()->write("123456").ok());
  EXPECT_EQ(file.value()->write("78901").error(),
            "write " + inRoot("a\\f") + ": There is not enough space on the disk");
  EXPECT_EQ(model.makeFolder(inRoot("b")).error(),
            "mkdir " + inRoot("b") + ": There is not enough space on the disk");
  // Replacing a file gives its bytes back.
  ASSERT_TRUE(writeFile(model, inRoot("a\\f"), "0123456789").ok());
}

TEST(WindowsModelText, ConvertsAsTheSystemBoundaryDoes) {
  const std::pair<std::string_view, std::u16string_view> cases[] = {
      {"a", u"a"},
      {"岚舟", u"岚舟"},
      {"𐐨", u"\U00010428"},
      {"\xff", u"\uFFFD"},
      {"\xe4\xb8", u"\uFFFD"},  // one for a sequence cut short
      {"\xe4\xb8x", u"\uFFFDx"},
      {"\xc0\xaf", u"\uFFFD\uFFFD"},            // no overlong form
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // no surrogate
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& [utf8, utf16] : cases) {
    EXPECT_EQ(toUtf16(utf8), utf16) << utf8;
  }
  EXPECT_EQ(toUtf8(u"\xD800x"), "\uFFFDx");
  EXPECT_EQ(toUtf8(u"岚\U00010428"), "岚𐐨");
}

}  // namespace
}  // namespace tolvane
