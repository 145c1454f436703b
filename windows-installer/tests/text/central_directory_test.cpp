#include "central_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane {
namespace {

using namespace std::string_literals;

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
}  // namespace
}  // namespace tolvane
