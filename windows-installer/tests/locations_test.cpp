#include "locations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32.h"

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

class InstallDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {environmentVariable("LOCALAPPDATA"), environmentVariable("USERPROFILE")};
  }
  void TearDown() override {
    set("LOCALAPPDATA", saved_[0]);
    set("USERPROFILE", saved_[1]);
  }
  static void set(const char* name, const std::string& value) {
    ::SetEnvironmentVariableW(widen(name).c_str(), value.empty() ? nullptr : widen(value).c_str());
  }
  std::vector<std::string> saved_;
};

TEST_F(InstallDirTest, FollowsLocalAppDataThenUserProfile) {
  struct Case {
    const char* localAppData;
    const char* userProfile;
    const char* expected;
  };
  const Case cases[] = {
      {"C:\\Users\\a\\AppData\\Local", "C:\\Users\\b", "C:\\Users\\a\\AppData\\Local\\Tolvane"},
      {"C:\\Users\\a\\AppData\\Local\\", "", "C:\\Users\\a\\AppData\\Local\\Tolvane"},
      {"", "C:\\Users\\a", "C:\\Users\\a\\AppData\\Local\\Tolvane"},
      {"relative", "", "relative\\Tolvane"},
      {"", "C:\\Users\\岚", "C:\\Users\\岚\\AppData\\Local\\Tolvane"},
  };
  for (const Case& c : cases) {
    set("LOCALAPPDATA", c.localAppData);
    set("USERPROFILE", c.userProfile);
    const Expected<std::string> dir = defaultInstallDir();
    ASSERT_TRUE(dir.ok()) << c.localAppData << " | " << c.userProfile;
    EXPECT_EQ(dir.value(), c.expected);
    EXPECT_EQ(executablePath(dir.value()), std::string(c.expected) + "\\Tolvane.exe");
  }
}

TEST_F(InstallDirTest, FailsWithoutLocalAppDataAndUserProfile) {
  set("LOCALAPPDATA", "");
  set("USERPROFILE", "");
  const Expected<std::string> dir = defaultInstallDir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.status().error(), "%userprofile% is not defined");
}

// The archive must land in the user's temporary folder with exactly one
// separator before its name, and never in the current folder when the system
// has no temporary folder to give.
TEST(TempDir, ArchiveLiesInTheTemporaryFolder) {
  const std::string saved = environmentVariable("TMP");
  const std::string tooLong = "C:\\" + std::string(300, 't');  // the system refuses it
  struct Case {
    std::string tmp;
    const char* expectedDir;  // null: the system's error
  };
  const Case cases[] = {
      {"C:\\Temp\\", "C:\\Temp"}, {"C:\\Temp", "C:\\Temp"}, {"C:\\", "C:\\"}, {tooLong, nullptr}};
  for (const Case& c : cases) {
    ::SetEnvironmentVariableW(L"TMP", widen(c.tmp).c_str());
    const Expected<std::string> archive = archivePath();
    if (c.expectedDir == nullptr) {
      ASSERT_FALSE(archive.ok()) << archive.value();
      EXPECT_EQ(archive.status().error().rfind("GetTempPath: ", 0), 0u) << archive.status().error();
      EXPECT_GT(archive.status().error().size(), std::string("GetTempPath: ").size());
      continue;
    }
    ASSERT_TRUE(archive.ok()) << c.tmp << ": " << archive.status().error();
    EXPECT_EQ(userTempDir().value(), c.expectedDir) << c.tmp;
    EXPECT_EQ(archive.value(), joinPath({c.expectedDir, "tolvane-windows-latest.zip"}));
  }
  EXPECT_EQ(joinPath({"C:\\Temp", "tolvane-windows-latest.zip"}),
            "C:\\Temp\\tolvane-windows-latest.zip");
  ::SetEnvironmentVariableW(L"TMP", saved.empty() ? nullptr : widen(saved).c_str());
}

}  // namespace
}  // namespace tolvane
