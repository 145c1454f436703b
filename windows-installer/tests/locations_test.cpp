#include "locations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "path.h"
#include "test_support.h"
#include "win32.h"

namespace tolvane {
namespace {

class InstallDirTest : public ::testing::Test {
 protected:
  void set(const char* name, const std::string& value) { environment_.set(name, value); }

  testing::ScopedEnvironment environment_;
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
  testing::ScopedEnvironment environment;
  const std::string tooLong = "C:\\" + std::string(300, 't');  // the system refuses it
  struct Case {
    std::string tmp;
    const char* expectedDir;  // null: the system's error
  };
  const Case cases[] = {
      {"C:\\Temp\\", "C:\\Temp"}, {"C:\\Temp", "C:\\Temp"}, {"C:\\", "C:\\"}, {tooLong, nullptr}};
  for (const Case& c : cases) {
    environment.set("TMP", c.tmp);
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
}

}  // namespace
}  // namespace tolvane
