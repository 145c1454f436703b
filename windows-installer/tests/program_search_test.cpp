#include "program_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "path.h"
#include "test_support.h"
#include "win32.h"

namespace tolvane {
namespace {

// A search that tries relative entries, or the name without its extension,
// could start a file the user never put on PATH.
TEST(ProgramCandidates, AbsoluteEntriesInOrderEachWithEveryExtension) {
  const struct {
    std::string name, path, extensions;
    std::vector<std::string> expected;
  } cases[] = {
      {"powershell",
       "C:\\a;D:\\b\\",
       ".COM;.EXE",
       {"C:\\a\\powershell.COM", "C:\\a\\powershell.EXE", "D:\\b\\powershell.COM",
        "D:\\b\\powershell.EXE"}},
      {"powershell", ";;C:\\a;;", ".EXE", {"C:\\a\\powershell.EXE"}},
      {"powershell", ".;bin;..\\x;C:rel;\\rooted;C:\\ok", ".EXE", {"C:\\ok\\powershell.EXE"}},
      {"powershell",
       "\"C:\\Program Files\\ps\";\\\\server\\share\\ps",
       ".EXE",
       {"C:\\Program Files\\ps\\powershell.EXE", "\\\\server\\share\\ps\\powershell.EXE"}},
      {"powershell", "C:\\a", ";.EXE;;", {"C:\\a\\powershell.EXE"}},
      {"powershell", "C:\\a", "EXE;.com", {"C:\\a\\powershell.EXE", "C:\\a\\powershell.com"}},
      {"powershell", "C:\\a", "", {}},
      {"tool.exe", "C:\\a", ".EXE", {"C:\\a\\tool.exe", "C:\\a\\tool.exe.EXE"}},
      {"powershell", "", ".EXE", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(programCandidates(c.name, c.path, c.extensions), c.expected)
        << c.name << " | " << c.path << " | " << c.extensions;
  }
}

class ProgramSearchTest : public ::testing::Test {
 protected:
  // Creates an empty file (and its folders) below the root; returns its path.
  std::string file(std::string_view relative) {
    const std::string path = joinPath({root_, relative});
    std::filesystem::create_directories(std::filesystem::path(widen(path)).parent_path());
    UniqueFile(
        ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    return path;
  }
  std::string dir(std::string_view relative) { return joinPath({root_, relative}); }

  testing::ScopedTempDir folder_{"program-search"};
  const std::string root_ = folder_.text();
};

TEST_F(ProgramSearchTest, FirstDirectoryWinsThenFirstExtension) {
  file("d2\\powershell.exe");
  file("d3\\powershell.exe");
  const std::string path = dir("d1") + ";" + dir("d2") + ";" + dir("d3");
  Expected<std::string> found = findProgram("powershell", path, ".COM;.EXE");
  ASSERT_TRUE(found.ok()) << found.status().error();
  EXPECT_EQ(found.value(), joinPath({dir("d2"), "powershell.EXE"}));

  // A later extension in an earlier folder still beats a later folder.
  file("d1\\powershell.com");
  found = findProgram("powershell", path, ".EXE;.COM");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), joinPath({dir("d1"), "powershell.COM"}));

  // Within one folder PATHEXT's order decides.
  file("d1\\powershell.exe");
  found = findProgram("powershell", path, ".COM;.EXE");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), joinPath({dir("d1"), "powershell.COM"}));
}

// A batch file is never started, so finding one must not end the search: a
// real powershell.exe later on PATH is still found.
TEST_F(ProgramSearchTest, BatchFilesArePassedOver) {
  file("d1\\powershell.cmd");
  file("d1\\powershell.bat");
  file("d2\\powershell.exe");
  const std::string path = dir("d1") + ";" + dir("d2");
  Expected<std::string> found = findProgram("powershell", path, ".BAT;.CMD;.EXE");
  ASSERT_TRUE(found.ok()) << found.status().error();
  EXPECT_EQ(found.value(), joinPath({dir("d2"), "powershell.EXE"}));

  found = findProgram("powershell", dir("d1"), ".BAT;.CMD;.EXE");
  ASSERT_FALSE(found.ok()) << found.value();
  EXPECT_EQ(found.status().error().rfind("find powershell: ", 0), 0u) << found.status().error();
}

TEST_F(ProgramSearchTest, FolderWithTheProgramsNameIsSkipped) {
  std::filesystem::create_directories(widen(dir("d1\\powershell.exe")));
  file("d2\\powershell.exe");
  const Expected<std::string> found =
      findProgram("powershell", dir("d1") + ";" + dir("d2"), ".EXE");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), joinPath({dir("d2"), "powershell.EXE"}));
}

// The current directory of a downloaded installer is usually Downloads: a
// powershell.exe there must not be found through "." or a relative entry.
TEST_F(ProgramSearchTest, RelativeAndEmptyEntriesNeverReachTheCurrentDirectory) {
  file("powershell.exe");
  file("bin\\powershell.exe");
  wchar_t saved[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_TRUE(::SetCurrentDirectoryW(widen(root_).c_str()));
  const Expected<std::string> found = findProgram("powershell", ";.;bin;.\\bin;;", ".EXE");
  ::SetCurrentDirectoryW(saved);
  ASSERT_FALSE(found.ok()) << found.value();
  EXPECT_EQ(found.status().error().rfind("find powershell: ", 0), 0u) << found.status().error();
}

TEST_F(ProgramSearchTest, NameWithExtensionIsTriedAsGiven) {
  file("d1\\tool.exe");
  const Expected<std::string> found = findProgram("tool.exe", dir("d1"), ".COM;.EXE");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), joinPath({dir("d1"), "tool.exe"}));
}

TEST_F(ProgramSearchTest, QuotedEntryWithBlanksIsSearched) {
  file("Program Files\\ps\\powershell.exe");
  const std::string quoted = '"' + dir("Program Files\\ps") + '"';
  const Expected<std::string> found = findProgram("powershell", quoted, ".EXE");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), joinPath({dir("Program Files\\ps"), "powershell.EXE"}));
}

}  // namespace
}  // namespace tolvane
