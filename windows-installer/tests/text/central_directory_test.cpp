#include "central_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

constexpr std::uint32_t kSaturated = 0xFFFFFFFF;

std::string littleEndian(std::uint64_t value, int width) {
  std::string bytes;
  for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  return bytes;
}

std::string extraField(std::uint16_t id, const std::string& data) {
  return littleEndian(id, 2) + littleEndian(data.size(), 2) + data;
}

// The fields of one central-directory record that the tests vary.
struct StoredRecord {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::string extra;
  std::uint16_t flags = 0;
  std::uint32_t size = 0;
  std::uint32_t compressedSize = 0;
};

// A tiny writer of central directories, enough to give the reader every
// shape without a real archive: records, end record, optional ZIP64 records.
class DirectoryBytes {
 public:
  void put(std::uint64_t value, int width) { bytes_ += littleEndian(value, width); }
  void record(const std::string& name, std::uint16_t method, std::uint32_t crc,
              const std::string& extra = "") {
    record(StoredRecord{name, method, crc, extra});
  }
  void record(const StoredRecord& r) {
    put(0x02014b50, 4);
    put(0x031E, 2);
    put(20, 2);
    put(r.flags, 2);
    put(r.method, 2);
    put(0, 4);
    put(r.crc, 4);
    put(r.compressedSize, 4);
    put(r.size, 4);
    put(r.name.size(), 2);
    put(r.extra.size(), 2);
    put(0, 2);
    put(0, 8);
    put(0, 4);
    bytes_ += r.name + r.extra;
  }
  void end(std::uint64_t count, std::uint64_t size, std::uint64_t offset, bool zip64 = false,
           std::uint16_t commentLength = 0) {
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
    put(commentLength, 2);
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
  std::uint16_t flags;
  std::uint64_t size;
  std::uint64_t compressedSize;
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
  const DirectoryCheck check{count, [&](std::uint64_t index, const CentralDirectoryRecord& r) {
                               const SeenRecord record{index,  std::string(r.name),   r.method,
                                                       r.crc,  r.hasUnicodePathField, r.flags,
                                                       r.size, r.compressedSize};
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
// the directory once per record: neither while it looks for a directory the
// check accepts nor once it has found one. Directories that would together
// read more than the archive holds are refused even after one was accepted:
// one the reader did not reach could disagree with it.
TEST(CentralDirectory, ReadsNoMoreThanTheArchiveHoldsWhateverTheEndRecords) {
  DirectoryBytes z;
  z.record(std::string(20000, 'n'), 0, 1);
  const std::uint64_t size = z.bytes_.size();
  for (int i = 0; i < 1000; ++i) z.end(1, size, 0);                // the same place again
  for (std::uint64_t i = 1; i < 1000; ++i) z.end(1, size - i, i);  // overlapping stretches
  for (const bool accept : {false, true}) {
    std::uint64_t bytesRead = 0;
    const DirectoryCheck check{1, [accept](std::uint64_t, const auto&) { return accept; }};
    const auto directory =
        readCentralDirectory(readerOf(z.bytes_, &bytesRead), z.bytes_.size(), check);
    EXPECT_FALSE(directory.ok()) << accept;
    EXPECT_LE(bytesRead, 2 * z.bytes_.size()) << accept;
  }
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

// The library's view of the records as written, with their sizes; its names
// point into `records`.
std::vector<LibraryEntry> libraryEntriesOf(const std::vector<StoredRecord>& records) {
  std::vector<LibraryEntry> entries;
  for (const StoredRecord& r : records) {
    entries.push_back({r.name, r.method, false, r.crc, r.size, r.compressedSize});
  }
  return entries;
}

DirectoryCheck checkAgainst(const std::vector<LibraryEntry>& entries) {
  return {entries.size(), [&entries](std::uint64_t index, const CentralDirectoryRecord& record) {
            return matchesLibraryEntry(record, entries[index]);
          }};
}

// Each record of an archive beside the library's entry: a rule too loose lets
// a directory other than the library's decide how an entry's data is checked
// and what its name is; one too strict refuses a good archive.
TEST(MatchesLibraryEntry, ComparesWhatTheLibraryReports) {
  struct Case {
    const char* what;
    std::function<void(CentralDirectoryRecord&, LibraryEntry&)> change;
    bool matches;
  };
  const std::uint64_t big = 5'000'000'000;
  const Case cases[] = {
      {"the same", [](auto&, auto&) {}, true},
      {"NUL stored, blank reported",
       [](auto& r, auto& e) {
         r.name = "Tolvane/a\0.exe"sv;
         e.name = "Tolvane/a .exe";
       },
       true},
      {"name cut at the NUL",
       [](auto& r, auto& e) {
         r.name = "Tolvane/a\0.exe"sv;
         e.name = "Tolvane/a";
       },
       false},
      {"another name", [](auto&, auto& e) { e.name = "Tolvane/b.exe"; }, false},
      {"a shorter name", [](auto&, auto& e) { e.name = "Tolvane/a.ex"; }, false},
      {"a longer name", [](auto&, auto& e) { e.name = "Tolvane/a.exe "; }, false},
      {"Unicode-path field: the library's name is another",
       [](auto& r, auto& e) {
         r.hasUnicodePathField = true;
         e.name = "Tolvane/\xE5\xB2\x9A.exe";
       },
       true},
      {"Unicode-path field, another CRC",
       [](auto& r, auto& e) {
         r.hasUnicodePathField = true;
         e.crc = 2;
       },
       false},
      {"another CRC", [](auto&, auto& e) { e.crc = 2; }, false},
      {"another method", [](auto&, auto& e) { e.method = 0; }, false},
      {"WinZip AES, the library reporting the encryption",
       [](auto& r, auto& e) {
         r.method = 99;
         e.reportsEncryption = true;
       },
       true},
      {"WinZip AES, no encryption reported", [](auto& r, auto&) { r.method = 99; }, false},
      {"an encryption reported, the method not WinZip AES",
       [](auto&, auto& e) {
         e.method = 0;
         e.reportsEncryption = true;
       },
       false},
      {"another size", [](auto&, auto& e) { e.size = 1001; }, false},
      {"another compressed size", [](auto&, auto& e) { e.compressedSize = 401; }, false},
      {"sizes swapped",
       [](auto&, auto& e) {
         e.size = 400;
         e.compressedSize = 1000;
       },
       false},
      {"size not reported", [](auto&, auto& e) { e.size.reset(); }, false},
      {"compressed size not reported", [](auto&, auto& e) { e.compressedSize.reset(); }, false},
      {"64-bit sizes",
       [big](auto& r, auto& e) {
         r.size = r.compressedSize = big;
         e.size = e.compressedSize = big;
       },
       true},
      {"sizes alike in their low 32 bits only",
       [big](auto& r, auto& e) {
         r.size = big;
         e.size = big - (std::uint64_t{1} << 32);
       },
       false},
  };
  for (const Case& c : cases) {
    CentralDirectoryRecord record;
    record.name = "Tolvane/a.exe";
    record.method = 8;
    record.crc = 1;
    record.size = 1000;
    record.compressedSize = 400;
    LibraryEntry entry{"Tolvane/a.exe", 8, false, 1, 1000, 400};
    c.change(record, entry);
    EXPECT_EQ(matchesLibraryEntry(record, entry), c.matches) << c.what;
  }
}

// Sizes of 4 GiB and more live in the ZIP64 field, holding only the values
// whose fixed field is saturated, in a fixed order: reading the wrong slot
// makes a good archive's entries match nothing, or a wrong one match.
TEST(CentralDirectory, TakesSizesFromTheZip64FieldWhereTheFixedOnesAreSaturated) {
  const auto zip64 = [](std::initializer_list<std::uint64_t> values) {
    std::string data;
    for (const std::uint64_t value : values) data += littleEndian(value, 8);
    return extraField(0x0001, data);
  };
  const std::uint64_t size64 = 5'000'000'000, compressed64 = 4'500'000'000,
                      offset64 = 6'000'000'000;
  struct Case {
    const char* what;
    std::uint32_t size, compressedSize;
    std::string extra;
    std::uint64_t wantSize, wantCompressedSize;
  };
  const Case cases[] = {
      {"fixed fields", 1000, 400, "", 1000, 400},
      {"both saturated", kSaturated, kSaturated, zip64({size64, compressed64, offset64}), size64,
       compressed64},
      {"compressed size only", 1000, kSaturated, zip64({compressed64}), 1000, compressed64},
      {"size only, then the offset", kSaturated, 400, zip64({size64, offset64}), size64, 400},
      {"the offset only", 1000, 400, zip64({offset64}), 1000, 400},
      {"after another field", kSaturated, kSaturated,
       extraField(0x5455, "\x01\x02\x03\x04\x05") + zip64({size64, compressed64}), size64,
       compressed64},
      {"the first ZIP64 field", kSaturated, 400, zip64({size64}) + zip64({offset64}), size64, 400},
      {"no ZIP64 field", kSaturated, kSaturated, "", kSaturated, kSaturated},
      {"an empty ZIP64 field: the next field is not its value", kSaturated, 400,
       zip64({}) + extraField(0x5455, littleEndian(size64, 8)), kSaturated, 400},
  };
  for (const Case& c : cases) {
    DirectoryBytes z;
    z.record(StoredRecord{"a", 8, 1, c.extra, 0, c.size, c.compressedSize});
    z.end(1, z.bytes_.size(), 0);
    std::vector<SeenRecord> seen;
    const auto directory = readFrom(z.bytes_, 1, &seen);
    ASSERT_TRUE(directory.ok()) << c.what << ": " << directory.status().error();
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].size, c.wantSize) << c.what;
    EXPECT_EQ(seen[0].compressedSize, c.wantCompressedSize) << c.what;
  }
}

// With several end records, which directory the library reads is not
// known; the data-descriptor bit decides whether a stored CRC-32 of 0 is
// checked, so two directories that both describe the library's entries must
// not disagree on it. Directories the library cannot have read (another
// entry, another count) and agreeing ones must not refuse a good archive.
TEST(CentralDirectory, RefusesDirectoriesThatDisagreeOnTheDataDescriptorBit) {
  const StoredRecord a{"Tolvane/a", 8, 0, "", 0, 10, 5};
  const StoredRecord b{"Tolvane/b", 0, 7, "", 0, 3, 3};
  const auto with = [](StoredRecord r, std::uint16_t flags) {
    r.flags = flags;
    return r;
  };
  StoredRecord otherCrc = b;
  otherCrc.crc = 8;
  struct Case {
    const char* what;
    std::vector<std::vector<StoredRecord>> directories;  // the library's is the first
    std::vector<int> ends;                               // the directory of each end record
    bool accepted;
    std::vector<std::uint16_t> flags;  // kept, when accepted
  };
  const Case cases[] = {
      {"the bit on the last entry only", {{a, b}, {a, with(b, 0x0008)}}, {0, 1}, false, {}},
      {"the bit in the first directory only", {{with(a, 0x0008), b}, {a, b}}, {0, 1}, false, {}},
      {"the second end record first", {{a, b}, {a, with(b, 0x0008)}}, {1, 0}, false, {}},
      {"past a directory that matches nothing",
       {{a, b}, {a, otherCrc}, {a, with(b, 0x0008)}},
       {0, 1, 2},
       false,
       {}},
      {"the same bit, other flags differing",
       {{with(a, 0x0008), b}, {with(a, 0x0808), with(b, 0x0800)}},
       {0, 1},
       true,
       {0x0008, 0}},
      {"the other directory matches nothing",
       {{a, b}, {with(a, 0x0008), with(otherCrc, 0x0008)}},
       {0, 1},
       true,
       {0, 0}},
      {"the other directory has another count",
       {{a, b}, {with(a, 0x0008), b, b}},
       {0, 1},
       true,
       {0, 0}},
      {"one directory named twice", {{a, with(b, 0x0008)}}, {0, 0}, true, {0, 0x0008}},
  };
  for (const Case& c : cases) {
    DirectoryBytes z;
    z.bytes_ = std::string(10, 'L');
    std::vector<std::pair<std::uint64_t, std::uint64_t>> places;  // offset, size
    for (const auto& records : c.directories) {
      const std::uint64_t offset = z.bytes_.size();
      for (const StoredRecord& r : records) z.record(r);
      places.emplace_back(offset, z.bytes_.size() - offset);
    }
    for (const int end : c.ends) {
      z.end(c.directories[end].size(), places[end].second, places[end].first);
    }
    const std::vector<LibraryEntry> library = libraryEntriesOf(c.directories[0]);
    const auto directory =
        readCentralDirectory(readerOf(z.bytes_), z.bytes_.size(), checkAgainst(library));
    if (!c.accepted) {
      EXPECT_FALSE(directory.ok()) << c.what;
      EXPECT_EQ(directory.status().error(), "zip: not a valid zip file") << c.what;
      continue;
    }
    ASSERT_TRUE(directory.ok()) << c.what << ": " << directory.status().error();
    std::vector<std::uint16_t> flags;
    for (const StoredEntry& entry : directory.value().entries) flags.push_back(entry.flags);
    EXPECT_EQ(flags, c.flags) << c.what;
  }
}

// An archive may carry another one in its comment, here with the same entry
// written with a data descriptor: its end record comes after the outer one
// and counts the same entries, but its offsets are its own and lead to no
// directory of the library's entries.
TEST(CentralDirectory, AcceptsAnArchiveCarryingAnotherInItsComment) {
  const StoredRecord entry{"Tolvane/a.exe", 8, 0x11111111, "", 0, 100, 60};
  StoredRecord described = entry;
  described.flags = 0x0008;
  DirectoryBytes inner;
  inner.bytes_ = std::string(37, 'l');
  inner.record(described);
  inner.end(1, inner.bytes_.size() - 37, 37);

  DirectoryBytes outer;
  outer.bytes_ = std::string(10, 'L');
  outer.record(entry);
  outer.end(1, outer.bytes_.size() - 10, 10, false,
            static_cast<std::uint16_t>(inner.bytes_.size()));
  outer.bytes_ += inner.bytes_;

  const std::vector<StoredRecord> stored{entry};
  const std::vector<LibraryEntry> library = libraryEntriesOf(stored);
  const auto directory =
      readCentralDirectory(readerOf(outer.bytes_), outer.bytes_.size(), checkAgainst(library));
  ASSERT_TRUE(directory.ok()) << directory.status().error();
  ASSERT_EQ(directory.value().entries.size(), 1u);
  EXPECT_EQ(directory.value().entries[0].flags, 0);
  EXPECT_EQ(directory.value().entries[0].crc, 0x11111111u);
}

}  // namespace
}  // namespace tolvane
