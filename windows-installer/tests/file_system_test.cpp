#include "file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "full_path_cases.h"
#include "test_support.h"
#include "win32.h"

namespace tolvane {
namespace {

class FileSystemTest : public ::testing::Test {
 protected:
  static std::filesystem::path literal(const std::wstring& path) { return L"\\\\?\\" + path; }
  std::string rootText() const { return folder_.text(); }

  testing::ScopedTempDir folder_{"file-system"};
  const std::filesystem::path root_ = folder_.path();
};

// Paths longer than the first buffer must come back whole, never from an
// unfilled buffer.
TEST_F(FileSystemTest, ResolvesRelativeAndLongPaths) {
  const std::wstring saved = std::filesystem::current_path().wstring();
  std::filesystem::current_path(root_);
  const Expected<std::string> relative = absolutePath("a\\.\\b\\..\\c");
  std::filesystem::current_path(saved);
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(relative.value(), rootText() + "\\a\\c");

  std::string deep = rootText();
  for (int i = 0; i < 60; ++i) deep += "\\element-" + std::to_string(i);
  ASSERT_GT(deep.size(), 2u * MAX_PATH);
  const Expected<std::string> resolved = absolutePath(deep + "\\x\\..");
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved.value(), deep);
}

// The model of a Windows file system that the native tests extract into
// forms full paths by the same table: a difference here means the model no
// longer says where the installer really writes.
TEST_F(FileSystemTest, FormsFullPathsAsTheModelOfWindowsSays) {
  for (const testing::FullPathCase& c : testing::kFullPathCases) {
    const Expected<std::string> full = absolutePath(rootText() + std::string(c.below));
    ASSERT_TRUE(full.ok()) << c.below;
    EXPECT_EQ(full.value(), rootText() + std::string(c.full)) << c.below;
  }
}

TEST_F(FileSystemTest, CreatesEveryMissingFolderAndReportsAFileInTheWay) {
  std::string deep = rootText();
  for (int i = 0; i < 30; ++i) deep += "\\长-" + std::to_string(i);
  ASSERT_TRUE(createDirectories(deep).ok());
  EXPECT_TRUE(std::filesystem::is_directory(literal(widen(deep))));
  EXPECT_TRUE(createDirectories(deep).ok());  // already there

  const std::string blocker = rootText() + "\\file";
  {
    UniqueFile f(
        ::CreateFileW(widen(blocker).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  }
  const Status status = createDirectories(blocker + "\\sub");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().rfind("mkdir " + blocker + ": ", 0), 0u) << status.error();
}

// The archive and every extracted file go through these two: a lost piece
// of a write, or a missing file read as empty, corrupts the installation.
TEST_F(FileSystemTest, WritesAllAndReadsBack) {
  const std::string path = folder_.file("data.bin");
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  {
    Expected<UniqueFile> created =
        createFile(path, widen(path), GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(created.ok()) << created.status().error();
    ASSERT_TRUE(writeAll(created.value().get(), path, data).ok());
  }
  Expected<UniqueFile> opened = openForReading(path);
  ASSERT_TRUE(opened.ok()) << opened.status().error();
  std::string back(data.size() + 1, '\0');
  DWORD read = 0;
  ASSERT_TRUE(::ReadFile(opened.value().get(), back.data(), static_cast<DWORD>(back.size()), &read,
                         nullptr));
  back.resize(read);
  EXPECT_EQ(back, data);

  const std::string missing = folder_.file("missing.bin");
  const Expected<UniqueFile> none = openForReading(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().error().rfind("open " + missing + ": ", 0), 0u) << none.status().error();
}

TEST(LiteralPathName, PrefixesDriveAndSharePathsOnly) {
  EXPECT_EQ(literalPathName("C:\\a\\b"), L"\\\\?\\C:\\a\\b");
  EXPECT_EQ(literalPathName("C:\\"), L"\\\\?\\C:\\");
  EXPECT_EQ(literalPathName("\\\\server\\share\\x"), L"\\\\?\\UNC\\server\\share\\x");
  EXPECT_EQ(literalPathName("\\\\?\\C:\\x"), L"\\\\?\\C:\\x");
  EXPECT_EQ(literalPathName("\\\\.\\pipe\\x"), L"\\\\.\\pipe\\x");
  EXPECT_EQ(literalPathName("relative"), L"relative");
}
}  // namespace
}  // namespace tolvane
