/*
 * Writes a 700 KiB file to a temporary folder and reads it back through ArchiveFile at offsets
 * placed around its cached block, each of which must return exactly the file's bytes; opening a
 * missing file must give the system's open error with a reason.
 */
#include "archive_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "test_support.h"

namespace tolvane {
namespace {

// The archive is read through blocks of its own: a read that straddles a
// block, jumps back, or runs into the end must still give the file's bytes.
TEST(ArchiveFile, ReadsWhatIsThereWhereverTheReadsFall) {
  testing::ScopedTempDir folder{"archive-file"};
  const std::string path = folder.text() + "\\a.zip";
  std::string bytes;
  // The i / 251 term shifts the pattern so it does not simply repeat every 256 bytes.
  for (int i = 0; i < 700 * 1024; ++i) bytes.push_back(static_cast<char>(i * 7 + i / 251));
  std::ofstream(widen(path).c_str(), std::ios::binary) << bytes;

  Expected<std::unique_ptr<ArchiveFile>> opened = ArchiveFile::open(path);
  ASSERT_TRUE(opened.ok()) << opened.status().error();
  ArchiveFile& file = *opened.value();
  EXPECT_EQ(file.size(), bytes.size());
  struct Read {
    std::uint64_t offset;
    std::size_t size;
  };
  // Traced through readAt: 262140+10 straddles the first 262144-byte block; 100+300000 exceeds a
  // block and is read directly; 5+5 jumps back and refills; size-3+10 returns 3 bytes;
  // 600000+262144 returns the last 116800; a read at the size returns nothing.
  const Read reads[] = {{0, 10},          {262140, 10},           {100, 300000},
                        {5, 5},           {bytes.size() - 3, 10}, {600000, 262144},
                        {bytes.size(), 4}};
  for (const Read& r : reads) {
    std::string got(r.size, '\0');
    const Expected<std::size_t> read = file.readAt(r.offset, got.data(), got.size());
    ASSERT_TRUE(read.ok()) << read.status().error();
    got.resize(read.value());
    // Clamping the offset makes substr give the empty string, not throw, for the read at the end.
    EXPECT_EQ(got, bytes.substr(std::min<std::uint64_t>(r.offset, bytes.size()), r.size))
        << r.offset << "+" << r.size;
  }
}

TEST(ArchiveFile, AMissingFileIsTheSystemsOpenError) {
  testing::ScopedTempDir folder{"archive-file"};
  const std::string path = folder.text() + "\\missing.zip";
  const Expected<std::unique_ptr<ArchiveFile>> opened = ArchiveFile::open(path);
  ASSERT_FALSE(opened.ok());
  // rfind at 0 tests that the text starts with the prefix; the next check wants a reason after it.
  EXPECT_EQ(opened.status().error().rfind("open " + path + ": ", 0), 0u);
  EXPECT_GT(opened.status().error().size(), ("open " + path + ": ").size());
}

}  // namespace
}  // namespace tolvane
