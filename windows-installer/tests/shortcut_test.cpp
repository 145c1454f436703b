/*
 * Tests desktop-shortcut creation in two ways: the PowerShell script text that shortcutScript
 * builds for home folders holding straight or curly apostrophes, and how createDesktopShortcut
 * behaves when environment variables are set by hand. The fixture gives each test its own
 * temporary folder with a Desktop subfolder, and puts back every variable a test sets.
 */
#include "shortcut.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "locations.h"
#include "path.h"
#include "test_support.h"
#include "win32.h"

namespace tolvane {
namespace {

// Each value must land in its own slot, whole, whatever quotes the user's
// folder name holds.
TEST(ShortcutScript, FillsTheThreeSlotsInOrderWithQuotesDoubled) {
  // `home` is the user folder, and `script` is the whole script expected for it, with each
  // apostrophe doubled inside the quoted values.
  const struct {
    std::string home;
    std::wstring script;
  } cases[] = {
      {"C:\\Users\\a",
       L"$s=(New-Object -COM WScript.Shell).CreateShortcut('C:\\Users\\a\\Desktop\\岚舟.lnk');"
       L"$s.TargetPath='C:\\Users\\a\\AppData\\Local\\Tolvane\\Tolvane.exe';"
       L"$s.WorkingDirectory='C:\\Users\\a\\AppData\\Local\\Tolvane';$s.Save()"},
      {"C:\\Users\\O'Brien",
       L"$s=(New-Object -COM "
       L"WScript.Shell).CreateShortcut('C:\\Users\\O''Brien\\Desktop\\岚舟.lnk');"
       L"$s.TargetPath='C:\\Users\\O''Brien\\AppData\\Local\\Tolvane\\Tolvane.exe';"
       L"$s.WorkingDirectory='C:\\Users\\O''Brien\\AppData\\Local\\Tolvane';$s.Save()"},
      {"C:\\Users\\O’Brien",
       L"$s=(New-Object -COM "
       L"WScript.Shell).CreateShortcut('C:\\Users\\O’’Brien\\Desktop\\岚舟.lnk');"
       L"$s.TargetPath='C:\\Users\\O’’Brien\\AppData\\Local\\Tolvane\\Tolvane.exe';"
       L"$s.WorkingDirectory='C:\\Users\\O’’Brien\\AppData\\Local\\Tolvane';$s.Save()"},
  };
  for (const auto& c : cases) {
    // The expected scripts end the target path in Tolvane.exe inside this folder, so
    // executablePath must add that file name.
    const std::string installDir = joinPath({c.home, "AppData", "Local", "Tolvane"});
    EXPECT_EQ(shortcutScript(joinPath({c.home, "Desktop", kShortcutFileName}),
                             executablePath(installDir), installDir),
              c.script)
        << c.home;
  }
}

class ShortcutTest : public ::testing::Test {
 protected:
  // Runs before each test. The Desktop folder also serves as a PATH entry that exists but holds no
  // PowerShell.
  void SetUp() override { std::filesystem::create_directories(folder_.path() / L"Desktop"); }
  void set(const std::string& name, const std::string& value) { environment_.set(name, value); }

  testing::ScopedEnvironment environment_;
  testing::ScopedTempDir folder_{"shortcut"};
  // Members are set up in the order they are declared, so folder_ already exists when its text is
  // read here.
  const std::string root_ = folder_.text();
};

// Setting an empty value unsets the variable. Success with PATH empty shows that PowerShell is
// only looked for when there is a home folder.
TEST_F(ShortcutTest, NoHomeFolderSucceedsWithoutLookingForPowerShell) {
  set("USERPROFILE", "");
  set("PATH", "");
  EXPECT_TRUE(createDesktopShortcut("C:\\x\\Tolvane.exe", "C:\\x").ok());
}

TEST_F(ShortcutTest, PowerShellMissingFromPathIsAnError) {
  set("USERPROFILE", root_);
  set("PATH", joinPath({root_, "Desktop"}));
  const Status status = createDesktopShortcut("C:\\x\\Tolvane.exe", "C:\\x");
  ASSERT_FALSE(status.ok());
  // rfind with start 0 is 0 only when the error begins with this prefix.
  EXPECT_EQ(status.error().rfind("find powershell: ", 0), 0u) << status.error();
}

// cmd.exe would read a batch file's command line by other rules, so text from
// folder names could run as commands: such a file is never started.
TEST_F(ShortcutTest, BatchFileNamedPowerShellIsNotRun) {
  const std::string marker = joinPath({root_, "ran.txt"});
  const std::string batch = joinPath({root_, "powershell.bat"});
  {
    // The block closes the handle before the installer runs. The file is opened with share mode 0,
    // so an open handle would block any other open.
    const UniqueFile file(
        ::CreateFileW(widen(batch).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file);
    const std::string text = "@echo ran> \"" + marker + "\"\r\n";
    DWORD written = 0;
    ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  set("USERPROFILE", root_);
  set("PATH", root_);
  set("PATHEXT", ".BAT;.EXE");
  const Status status = createDesktopShortcut("C:\\x\\Tolvane.exe", "C:\\x");
  EXPECT_FALSE(status.ok());
  // The marker file is missing only if the batch file never ran.
  EXPECT_EQ(::GetFileAttributesW(widen(marker).c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace tolvane
