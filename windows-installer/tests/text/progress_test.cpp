#include "progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressLine::Clock;

constexpr std::uint64_t KB = 1024;
constexpr std::uint64_t MB = 1024 * KB;
constexpr std::uint64_t GB = 1024 * MB;

// Wrong units or rounding show a user a size that does not match the package.
TEST(ProgressFormat, Sizes) {
  const struct {
    std::uint64_t bytes;
    const char* expected;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {MB - 1, "1.0 MB"},  // never "1024.0 KB"
      {150 * MB + 300 * KB, "150.3 MB"},
      {GB, "1.0 GB"},
      {5 * GB / 2, "2.5 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSize(c.bytes), c.expected) << c.bytes;
}

TEST(ProgressFormat, Lines) {
  const struct {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    std::optional<double> speed;
    const char* expected;
  } cases[] = {
      {MB, 4 * MB, 2.0 * MB, "已下载 1.0 MB / 4.0 MB（25%），2.0 MB/s"},
      // A server that announces no size: no total and no percentage.
      {3 * MB, std::nullopt, 512.0 * KB, "已下载 3.0 MB，512.0 KB/s"},
      // Rounding must not claim the download is complete before it is.
      {999, 1000, std::nullopt, "已下载 999 B / 1000 B（99%）"},
      {1000, 1000, std::nullopt, "已下载 1000 B / 1000 B（100%）"},
      // More than announced, or an announced empty body: never past 100%, no division by 0.
      {2000, 1000, std::nullopt, "已下载 2.0 KB / 1000 B（100%）"},
      {0, 0, std::nullopt, "已下载 0 B / 0 B（100%）"},
      // Sizes beyond what received * 100 holds in 64 bits.
      {(1ull << 62), (1ull << 63), std::nullopt, "已下载 4194304.0 TB / 8388608.0 TB（50%）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatProgress(c.received, c.total, c.speed), c.expected) << c.received;
  }
}

TEST(ProgressFormat, ExtractionLines) {
  const struct {
    std::uint64_t files, totalFiles, bytes, totalBytes;
    const char* expected;
  } cases[] = {
      {12, 5001, 300 * MB, GB, "已解压 12 / 5001 个文件，300.0 MB / 1.0 GB（29%）"},
      // Rounding must not claim the end early; a package of empty files is
      // whole at once, without dividing by 0.
      {4, 5, GB - 1, GB, "已解压 4 / 5 个文件，1.0 GB / 1.0 GB（99%）"},
      {3, 3, 0, 0, "已解压 3 / 3 个文件，0 B / 0 B（100%）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatExtractionProgress(c.files, c.totalFiles, c.bytes, c.totalBytes), c.expected)
        << c.bytes;
  }
}

// Records what the line writes.
struct Transcript {
  std::vector<std::string> writes;
  ProgressLine::Writer writer() {
    return [this](std::string_view text) { writes.emplace_back(text); };
  }
  std::string all() const {
    std::string text;
    for (const auto& w : writes) text += w;
    return text;
  }
};

// A line per chunk would flood a console and slow the download down.
TEST(ProgressLine, RefreshesAtMostOncePerInterval) {
  Transcript t;
  const Clock::time_point start{};
  ProgressLine line(t.writer(), start, 250ms);
  line.update(1 * KB, 10 * KB, start + 10ms);  // too early: nothing yet
  EXPECT_TRUE(t.writes.empty());
  line.update(2 * KB, 10 * KB, start + 250ms);
  line.update(3 * KB, 10 * KB, start + 300ms);
  line.update(4 * KB, 10 * KB, start + 499ms);
  ASSERT_EQ(t.writes.size(), 1u);
  EXPECT_EQ(t.writes[0], "\r已下载 2.0 KB / 10.0 KB（20%），8.0 KB/s");
  line.update(5 * KB, 10 * KB, start + 500ms);
  ASSERT_EQ(t.writes.size(), 2u);
  EXPECT_EQ(t.writes[1], "\r已下载 5.0 KB / 10.0 KB（50%），10.0 KB/s");
}

// Without the final line feed the next message would be glued to the progress
// line; the final figures must be the complete ones, not the last refresh.
TEST(ProgressLine, FinishShowsTheFinalFiguresAndEndsTheLine) {
  Transcript t;
  const Clock::time_point start{};
  ProgressLine line(t.writer(), start, 250ms);
  line.update(10 * KB, 10 * KB, start + 100ms);  // a quick download never refreshed
  line.finish(start + 1s);
  EXPECT_EQ(t.all(), "\r已下载 10.0 KB / 10.0 KB（100%），10.0 KB/s\n");
  line.finish(start + 2s);
  line.update(20 * KB, 10 * KB, start + 3s);
  EXPECT_EQ(t.writes.size(), 2u);  // nothing after the line has ended
}

// A failure before the body (refused connection, HTTP 404) must leave the
// console exactly as the driver's messages are: no empty line.
TEST(ProgressLine, NothingWrittenWhenNoByteArrived) {
  Transcript t;
  {
    ProgressLine line(t.writer());
    line.finish();
  }
  {
    ProgressLine line(t.writer());  // ended by its destructor
  }
  EXPECT_TRUE(t.writes.empty());
}

// A line shorter than the one before (the speed dropped a digit) must not
// leave the old line's last characters on screen.
TEST(ProgressLine, ShorterLineCoversThePreviousOne) {
  Transcript t;
  const Clock::time_point start{};
  ProgressLine line(t.writer(), start, 250ms);
  line.update(900 * MB, std::nullopt, start + 1s);    // 900.0 MB/s
  line.update(900 * MB, std::nullopt, start + 100s);  // 9.0 MB/s
  ASSERT_EQ(t.writes.size(), 2u);
  EXPECT_EQ(t.writes[0], "\r已下载 900.0 MB，900.0 MB/s");
  EXPECT_EQ(t.writes[1], "\r已下载 900.0 MB，9.0 MB/s  ");
}

}  // namespace
}  // namespace tolvane
