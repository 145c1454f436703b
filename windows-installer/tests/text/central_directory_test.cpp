#include "central_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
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

// A record as the check saw it, kept past the call.
struct SeenRecord {
  std::uint64_t index;
  std::string name;
  std::uint16_t method;
  std::uint32_t crc;
  bool hasUnicodePathField;
};

ReadAt readerOf(const std::string& archive, std::uint64_t* bytesRead = nullptr) {
  return [&archive, bytesRead](std::uint64_t offset, char* data, std::size_t size) -> Status {
    if (offset > archive.size() || size > archive.size() - offset) {
      return Status::failure("unexpected EOF");
    }
    if (bytesRead != nullptr) *bytesRead += size;
    archive.copy(data, size, offset);
    return Status();
  };
}

// Reads the directory of `count` records, accepting each record `accept`
// accepts; `seen` gets every record offered to the check.
Expected<CentralDirectory> readFrom(
    const std::string& archive, std::uint64_t count, std::vector<SeenRecord>* seen = nullptr,
    std::function<bool(const SeenRecord&)> accept = [](const SeenRecord&) { return true; }) {
  const DirectoryCheck check{
      count, [&](std::uint64_t index, const CentralDirectoryRecord& r) {
        const SeenRecord record{index, std::string(r.name), r.method, r.crc, r.hasUnicodePathField};
        if (seen != nullptr) seen->push_back(record);
        return accept(record);
      }};
  return readCentralDirectory(readerOf(archive), archive.size(), check);
}

// The library turns a NUL in a name into a blank; the reader must give the
// real bytes to the check, and keep them for the names the library reports
// otherwise.
TEST(CentralDirectory, KeepsTheStoredBytesOfNamesTheLibraryReportsOtherwise) {
  DirectoryBytes z;
  z.bytes_ = std::string(10, 'L');  // stands for local headers and data
  z.record("Tolvane/a\0.exe"s, 8, 0x11111111);
  z.record("Tolvane/\xFF.txt", 0, 0x22222222, "\x75\x70\x05\x00\x01\x00\x00\x00\x00"s);
  z.record("Tolvane/plain.txt", 8, 0x33333333);
  z.end(3, z.bytes_.size() - 10, 10);
  std::vector<SeenRecord> seen;
  const auto directory = readFrom(z.bytes_, 3, &seen);
  ASSERT_TRUE(directory.ok()) << directory.status().error();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "Tolvane/a\0.exe"s);
  EXPECT_EQ(seen[0].method, 8);
  EXPECT_EQ(seen[0].crc, 0x11111111u);
  EXPECT_FALSE(seen[0].hasUnicodePathField);
  EXPECT_EQ(seen[1].name, "Tolvane/\xFF.txt");
  EXPECT_TRUE(seen[1].hasUnicodePathField);

  const CentralDirectory& kept = directory.value();
  ASSERT_EQ(kept.entries.size(), 3u);
  EXPECT_EQ(kept.entries[2].method, 8);
  EXPECT_EQ(kept.entries[2].crc, 0x33333333u);
  const std::map<std::uint64_t, std::string> otherNames{{0, "Tolvane/a\0.exe"s},
                                                        {1, "Tolvane/\xFF.txt"}};
  EXPECT_EQ(kept.otherNames, otherNames);
}

// The directory is read through a window: records that straddle its edge,
// and a record larger than the window, must arrive whole and in order.
TEST(CentralDirectory, ReadsADirectoryLargerThanItsWindow) {
  DirectoryBytes z;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("Tolvane/folder/file-" + std::to_string(i));
  names.insert(names.begin() + 1500, std::string(65535, 'n'));
  for (std::size_t i = 0; i < names.size(); ++i) {
    z.record(names[i], 8, static_cast<std::uint32_t>(i), std::string(i % 7, 'x'));
  }
  z.end(names.size(), z.bytes_.size(), 0);
  std::vector<SeenRecord> seen;
  const auto directory = readFrom(z.bytes_, names.size(), &seen);
  ASSERT_TRUE(directory.ok()) << directory.status().error();
  ASSERT_EQ(seen.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(seen[i].index, i);
    EXPECT_EQ(seen[i].name, names[i]) << i;
    EXPECT_EQ(seen[i].crc, i);
  }
  EXPECT_EQ(directory.value().entries.size(), names.size());
  EXPECT_TRUE(directory.value().otherNames.empty());
}

TEST(CentralDirectory, ReadsZip64EndRecords) {
  DirectoryBytes z;
  z.record("a", 0, 1);
  z.end(1, z.bytes_.size(), 0, /*zip64=*/true);
  std::vector<SeenRecord> seen;
  const auto directory = readFrom(z.bytes_, 1, &seen);
  ASSERT_TRUE(directory.ok()) << directory.status().error();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "a");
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
  std::vector<SeenRecord> seen;
  const auto directory =
      readFrom(z.bytes_, 1, &seen, [](const SeenRecord& r) { return r.name == "real"; });
  ASSERT_TRUE(directory.ok()) << directory.status().error();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "decoy");
  EXPECT_EQ(seen[1].name, "real");
  EXPECT_EQ(directory.value().entries[0].crc, 1u);
}

// A tail packed with end records, each naming the whole directory again or
// a slightly different stretch of it, must not make the reader go through
// the directory once per record.
TEST(CentralDirectory, ReadsNoMoreThanTheArchiveHoldsWhateverTheEndRecords) {
  DirectoryBytes z;
  z.record(std::string(20000, 'n'), 0, 1);
  const std::uint64_t size = z.bytes_.size();
  for (int i = 0; i < 1000; ++i) z.end(1, size, 0);                // the same place again
  for (std::uint64_t i = 1; i < 1000; ++i) z.end(1, size - i, i);  // overlapping stretches
  std::uint64_t bytesRead = 0;
  const DirectoryCheck refuseAll{1, [](std::uint64_t, const auto&) { return false; }};
  const auto directory =
      readCentralDirectory(readerOf(z.bytes_, &bytesRead), z.bytes_.size(), refuseAll);
  EXPECT_FALSE(directory.ok());
  EXPECT_LE(bytesRead, 2 * z.bytes_.size());
}

TEST(CentralDirectory, RefusesWhatDoesNotHoldTogether) {
  const auto notZip = [](const std::string& bytes, std::uint64_t count = 1) {
    const auto directory = readFrom(bytes, count);
    return !directory.ok() && directory.status().error() == "zip: not a valid zip file";
  };
  EXPECT_TRUE(notZip(""));
  EXPECT_TRUE(notZip("not an archive at all"));

  DirectoryBytes tooMany;  // the count claims more records than there are
  tooMany.record("a", 0, 1);
  tooMany.end(3, tooMany.bytes_.size(), 0);
  EXPECT_TRUE(notZip(tooMany.bytes_, 3));

  DirectoryBytes otherCount;  // the library found another number of entries
  otherCount.record("a", 0, 1);
  otherCount.end(1, otherCount.bytes_.size(), 0);
  EXPECT_TRUE(notZip(otherCount.bytes_, 2));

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
  EXPECT_FALSE(readFrom(rejected.bytes_, 1, nullptr, [](const SeenRecord&) { return false; }).ok());
}
}  // namespace
}  // namespace tolvane
