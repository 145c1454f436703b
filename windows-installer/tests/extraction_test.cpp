#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_entry.h"
#include "central_directory.h"
#include "file_system.h"
#include "win32.h"

namespace tolvane {
namespace {

using namespace std::string_literals;

// Prefix removal and separators decide where an entry lands: removing the
// prefix twice, or not at all, shifts the whole installation.
TEST(EntryName, RemovesThePrefixOnceAndTurnsSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"Tolvane/", ""},
      {"", ""},
      {"Tolvane/Tolvane.exe", "Tolvane.exe"},
      {"Tolvane/data/a.txt", "data\\a.txt"},
      {"Tolvane/Tolvane/x", "Tolvane\\x"},
      {"other/x.txt", "other\\x.txt"},
      {"tolvane/x", "tolvane\\x"},   // exact case only
      {"Tolvane\\x", "Tolvane\\x"},  // exact separator only
      {"Tolvane", "Tolvane"},
      {"/abs", "\\abs"},
      {"Tolvane/../x", "..\\x"},
  };
  for (const auto& [stored, expected] : cases)
    EXPECT_EQ(relativeEntryName(stored), expected) << stored;
}

// A name the system would read differently from the text that was checked
// must never reach it.
TEST(EntryName, RefusesNulColonsAndDeviceNames) {
  const std::pair<std::string, bool> cases[] = {
      {"a.txt", true},
      {"data\\a.txt", true},
      {"console.txt", true},
      {"CONFIG", true},
      {"COM10", true},
      {"LPT", true},
      {"nul-free", true},
      {"\xEF\xBC\x9A", true},  // fullwidth colon is an ordinary character
      {"a\0.exe"s, false},
      {"a.txt\0\\..\\..\\x"s, false},
      {"C:\\x", false},
      {"f:stream", false},
      {"CON", false},
      {"con", false},
      {"nul.txt", false},
      {"NUL .txt", false},
      {"aux.", false},
      {"prn  ", false},
      {"COM1", false},
      {"com9.log", false},
      {"LPT0", false},
      {"COM\xC2\xB9", false},  // superscript one
      {"CONIN$", false},
      {"conout$.x", false},
      {"sub\\lpt1.log\\x", false},
  };
  for (const auto& [name, writable] : cases) EXPECT_EQ(isWritableName(name), writable) << name;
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

// Wrong modes either make program files read-only (the next installation
// fails) or turn files into folders.
TEST(EntryMode, FollowsTheHostSystem) {
  struct Case {
    std::uint8_t host;
    std::uint32_t attributes;
    const char* name;
    std::uint32_t mode;
    bool directory, readOnly;
  };
  const Case cases[] = {
      {0, 0x00, "f", 0x8000 | 0666, false, false},
      {0, 0x01, "f", 0x8000 | 0444, false, true},
      {0, 0x10, "d", 0x4000 | 0777, true, false},
      {0, 0x11, "d/", 0x4000 | 0555, true, false},
      {0, 0x20, "f", 0x8000 | 0666, false, false},  // archive bit: no effect
      {11, 0x01, "f", 0x8000 | 0444, false, true},
      {14, 0x10, "d", 0x4000 | 0777, true, false},
      {3, 0100644u << 16, "f", 0100644, false, false},
      {3, 0100444u << 16, "f", 0100444, false, true},
      {3, 0100200u << 16, "f", 0100200, false, false},
      {3, 0040755u << 16, "d", 0040755, true, false},
      {3, 0120777u << 16, "link", 0120777, false, false},
      {3, 0104755u << 16, "setuid", 0104755, false, false},
      {3, (0100644u << 16) | 0x01, "f", 0100644, false, false},  // DOS bits ignored
      {19, 0100444u << 16, "f", 0100444, false, true},
      {3, 0, "f", 0, false, true},
      {6, 0x10, "f", 0, false, true},  // other hosts: no type, no permission
      {6, 0, "d/", 0, true, false},
      {3, 0100644u << 16, "d/", 0100644, true, false},
  };
  for (const Case& c : cases) {
    const std::uint32_t mode = entryMode(c.host, c.attributes);
    EXPECT_EQ(mode, c.mode) << int(c.host) << " " << c.name;
    const EntryKind kind = entryKind(mode, c.name);
    EXPECT_EQ(kind.directory, c.directory) << int(c.host) << " " << c.name;
    EXPECT_EQ(kind.readOnly, c.readOnly) << int(c.host) << " " << c.name;
  }
}

TEST(ZipErrors, MapOntoTheUserFacingTexts) {
  const std::pair<int, std::string> cases[] = {
      {ZIP_ER_NOZIP, "zip: not a valid zip file"},
      {ZIP_ER_INCONS, "zip: not a valid zip file"},
      {ZIP_ER_MULTIDISK, "zip: not a valid zip file"},
      {ZIP_ER_ZLIB, "zip: not a valid zip file"},
      {ZIP_ER_CRC, "zip: checksum error"},
      {ZIP_ER_EOF, "unexpected EOF"},
      {ZIP_ER_COMPNOTSUPP, "zip: unsupported compression algorithm"},
      {ZIP_ER_ENCRNOTSUPP, "zip: unsupported compression algorithm"},
      {ZIP_ER_NOPASSWD, "zip: unsupported compression algorithm"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(zipErrorText(code), text) << code;
  EXPECT_EQ(zipErrorText(ZIP_ER_MEMORY).rfind("zip: ", 0), 0u);
  EXPECT_GT(zipErrorText(ZIP_ER_MEMORY).size(), 5u);
}

// A tiny writer of central directories, enough to give the reader every
// shape without a real archive: records, end record, optional ZIP64 records.
class DirectoryBytes {
 public:
  void put(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
  }
  void record(const std::string& name, std::uint16_t method, std::uint32_t crc,
              const std::string& extra = "") {
    put(0x02014b50, 4);
    put(0x031E, 2);
    put(20, 2);
    put(0, 2);
    put(method, 2);
    put(0, 4);
    put(crc, 4);
    put(0, 8);
    put(name.size(), 2);
    put(extra.size(), 2);
    put(0, 2);
    put(0, 8);
    put(0, 4);
    bytes_ += name + extra;
  }
  void end(std::uint64_t count, std::uint64_t size, std::uint64_t offset, bool zip64 = false) {
    if (zip64) {
      const std::uint64_t zip64End = bytes_.size();
      put(0x06064b50, 4);
      put(44, 8);
      put(45, 2);
      put(45, 2);
      put(0, 8);
      put(count, 8);
      put(count, 8);
      put(size, 8);
      put(offset, 8);
      put(0x07064b50, 4);
      put(0, 4);
      put(zip64End, 8);
      put(1, 4);
    }
    put(0x06054b50, 4);
    put(0, 4);
    put(zip64 ? 0xFFFF : count, 2);
    put(zip64 ? 0xFFFF : count, 2);
    put(zip64 ? 0xFFFFFFFF : size, 4);
    put(zip64 ? 0xFFFFFFFF : offset, 4);
    put(0, 2);
  }
  std::string bytes_;
};

Expected<std::vector<CentralDirectoryEntry>> readFrom(const std::string& archive,
                                                      const DirectoryCheck& check) {
  const ReadAt read = [&archive](std::uint64_t offset, char* data, std::size_t size) -> Status {
    if (offset > archive.size() || size > archive.size() - offset) {
      return Status::failure("unexpected EOF");
    }
    archive.copy(data, size, offset);
    return Status();
  };
  return readCentralDirectory(read, archive.size(), check);
}

const DirectoryCheck kAny = [](const auto&) { return true; };

// The library turns a NUL in a name into a blank; the reader must keep the
// real bytes so that such a name can be refused.
TEST(CentralDirectory, KeepsTheStoredBytesOfEachName) {
  DirectoryBytes z;
  z.bytes_ = std::string(10, 'L');  // stands for local headers and data
  z.record("Tolvane/a\0.exe"s, 8, 0x11111111);
  z.record("Tolvane/\xFF.txt", 0, 0x22222222, "\x75\x70\x05\x00\x01\x00\x00\x00\x00"s);
  z.end(2, z.bytes_.size() - 10, 10);
  const auto entries = readFrom(z.bytes_, kAny);
  ASSERT_TRUE(entries.ok()) << entries.status().error();
  ASSERT_EQ(entries.value().size(), 2u);
  EXPECT_EQ(entries.value()[0].name, "Tolvane/a\0.exe"s);
  EXPECT_EQ(entries.value()[0].method, 8);
  EXPECT_EQ(entries.value()[0].crc, 0x11111111u);
  EXPECT_FALSE(entries.value()[0].hasUnicodePathField);
  EXPECT_EQ(entries.value()[1].name, "Tolvane/\xFF.txt");
  EXPECT_TRUE(entries.value()[1].hasUnicodePathField);
}

TEST(CentralDirectory, ReadsZip64EndRecords) {
  DirectoryBytes z;
  z.record("a", 0, 1);
  z.end(1, z.bytes_.size(), 0, /*zip64=*/true);
  const auto entries = readFrom(z.bytes_, kAny);
  ASSERT_TRUE(entries.ok()) << entries.status().error();
  ASSERT_EQ(entries.value().size(), 1u);
  EXPECT_EQ(entries.value()[0].name, "a");
}

// With a second end record hidden in the comment, the reader must settle on
// the directory the library agreed with, not simply the first one it sees.
TEST(CentralDirectory, TakesTheFirstDirectoryTheCheckAccepts) {
  DirectoryBytes z;
  z.record("real", 0, 1);
  const std::uint64_t realSize = z.bytes_.size();
  z.record("decoy", 0, 2);
  z.end(1, z.bytes_.size() - realSize, realSize);  // describes only "decoy"
  z.end(1, realSize, 0);                           // describes only "real"
  int calls = 0;
  const auto entries = readFrom(z.bytes_, [&calls](const auto& found) {
    ++calls;
    return found.size() == 1 && found[0].name == "real";
  });
  ASSERT_TRUE(entries.ok()) << entries.status().error();
  EXPECT_EQ(entries.value()[0].name, "real");
  EXPECT_EQ(calls, 2);
}

// A tail packed with end records, each naming the whole directory again or
// a slightly different stretch of it, must not make the reader go through
// the directory once per record.
TEST(CentralDirectory, ReadsNoMoreThanTheArchiveHoldsWhateverTheEndRecords) {
  DirectoryBytes z;
  z.record(std::string(20000, 'n'), 0, 1);
  const std::uint64_t size = z.bytes_.size();
  for (int i = 0; i < 1000; ++i) z.end(1, size, 0);                // the same place again
  for (std::uint64_t i = 1; i < 1000; ++i) z.end(0, size - i, i);  // overlapping stretches
  std::uint64_t bytesRead = 0;
  const ReadAt read = [&](std::uint64_t offset, char* data, std::size_t count) -> Status {
    if (offset > z.bytes_.size() || count > z.bytes_.size() - offset) {
      return Status::failure("unexpected EOF");
    }
    bytesRead += count;
    z.bytes_.copy(data, count, offset);
    return Status();
  };
  const auto entries =
      readCentralDirectory(read, z.bytes_.size(), [](const auto&) { return false; });
  EXPECT_FALSE(entries.ok());
  EXPECT_LE(bytesRead, 2 * z.bytes_.size());
}

TEST(CentralDirectory, RefusesWhatDoesNotHoldTogether) {
  const auto notZip = [](const std::string& bytes) {
    const auto entries = readFrom(bytes, kAny);
    return !entries.ok() && entries.status().error() == "zip: not a valid zip file";
  };
  EXPECT_TRUE(notZip(""));
  EXPECT_TRUE(notZip("not an archive at all"));

  DirectoryBytes tooMany;  // the count claims more records than there are
  tooMany.record("a", 0, 1);
  tooMany.end(3, tooMany.bytes_.size(), 0);
  EXPECT_TRUE(notZip(tooMany.bytes_));

  DirectoryBytes pastEnd;  // the directory would reach past its end record
  pastEnd.record("a", 0, 1);
  pastEnd.end(1, 1000, 0);
  EXPECT_TRUE(notZip(pastEnd.bytes_));

  DirectoryBytes cutName;  // a name running past the directory
  cutName.record("abcdef", 0, 1);
  cutName.bytes_.resize(cutName.bytes_.size() - 3);
  cutName.end(1, cutName.bytes_.size(), 0);
  EXPECT_TRUE(notZip(cutName.bytes_));

  DirectoryBytes rejected;
  rejected.record("a", 0, 1);
  rejected.end(1, rejected.bytes_.size(), 0);
  const auto entries = readFrom(rejected.bytes_, [](const auto&) { return false; });
  EXPECT_FALSE(entries.ok());
}

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    root_ = std::filesystem::path(std::wstring(temp, length)) /
            (L"tolvane-fs-test-" + std::to_wstring(::GetCurrentProcessId()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(literal(root_.wstring())); }
  static std::filesystem::path literal(const std::wstring& path) { return L"\\\\?\\" + path; }
  std::string rootText() const { return narrow(root_.wstring()); }

  std::filesystem::path root_;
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
