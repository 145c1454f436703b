#include "inflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "compressed.h"

namespace tolvane {
namespace {

using testing::compressed;

// Text of a few words in random order: long matches, also across the 32 KiB
// window and across every piece of input and output.
std::string text(std::size_t size) {
  static constexpr std::string_view kWords[] = {"岚舟 ", "window ", "layer ", "cache ",
                                                "数据 ", "frame ",  "\n",     "texture "};
  std::string out;
  std::uint32_t state = 7;
  while (out.size() < size) {
    state = state * 1103515245u + 12345u;
    out += kWords[(state >> 16) % std::size(kWords)];
  }
  out.resize(size);
  return out;
}

std::string noise(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 2654435761u >> 13);
  return out;
}

// The input of one stream, `piece` bytes at a time; after the last byte, a
// failure if `overread` says so (the inflater must not ask again then).
Inflater::Input pieces(std::string_view bytes, std::size_t piece, bool overread = false) {
  return [bytes, piece, overread](char* data, std::size_t size) mutable -> Expected<std::size_t> {
    if (bytes.empty() && overread) return Status::failure("read past the stream");
    const std::size_t count = std::min({piece, size, bytes.size()});
    std::copy_n(bytes.data(), count, data);
    bytes.remove_prefix(count);
    return count;
  };
}

struct Inflated {
  std::string data;
  Status status;
  bool finished = false;
};

Inflated inflateAll(Inflater& inflater, Inflater::Input input, std::size_t capacity) {
  Inflated out;
  inflater.start(std::move(input));
  std::string buffer(capacity, '\0');
  for (;;) {
    const Expected<std::size_t> got = inflater.read(buffer.data(), capacity);
    if (!got.ok()) {
      out.status = got.status();
      break;
    }
    if (got.value() == 0) break;
    out.data.append(buffer.data(), got.value());
  }
  out.finished = inflater.finished();
  return out;
}

TEST(Inflater, GivesTheDataHoweverTheStreamIsCutIntoPieces) {
  struct Case {
    const char* what;
    std::string data;
    int strategy;
  };
  const Case cases[] = {
      {"nothing", "", Z_DEFAULT_STRATEGY},
      {"dynamic codes", text(1 << 20), Z_DEFAULT_STRATEGY},
      {"fixed codes", text(200000), Z_FIXED},
      {"stored blocks", noise(150000), Z_DEFAULT_STRATEGY},
      {"stored and coded", noise(70000) + text(300000) + noise(70000), Z_DEFAULT_STRATEGY},
  };
  Inflater inflater;  // one for all, as the reader keeps one
  for (const Case& c : cases) {
    const std::string stream = compressed(c.data, -15, c.strategy);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{13}, stream.size()}) {
      for (const std::size_t capacity :
           {std::size_t{1}, std::size_t{777}, std::size_t{256 << 10}}) {
        if (c.data.size() > 300000 && (piece < 13 || capacity < 777)) continue;  // quick enough
        const Inflated out = inflateAll(inflater, pieces(stream, piece), capacity);
        ASSERT_TRUE(out.status.ok()) << c.what << " " << out.status.error();
        EXPECT_TRUE(out.finished) << c.what;
        EXPECT_TRUE(out.data == c.data)
            << c.what << ", pieces of " << piece << ", read " << capacity;
      }
    }
  }
}

TEST(Inflater, RefusesWhatBreaksTheFormatAndGoesOnWithTheNextStream) {
  const std::pair<const char*, std::string> broken[] = {
      {"block type 3", "\xff"},
      {"stored length against its complement", std::string("\x01\x05\x00\x00\x00hello", 10)},
      {"a distance before the start", std::string("\x03\x02\x00", 3)},
      {"distance code 30", std::string("\x4b\x04\x3e\x00", 4)},
      // 'a' in one bit and the end of block in two leave "11" unassigned:
      // zlib refuses such a code; ISA-L took it until patched.
      {"an incomplete literal/length code",
       std::string("\x05\xc0\x01\x09\x00\x00\x00\x80\xa0\xad\xfe\x3f\x11\x02", 14)},
  };
  Inflater inflater;
  const std::string good = text(100000);
  for (const auto& [what, stream] : broken) {
    const Inflated out = inflateAll(inflater, pieces(stream, stream.size()), 4096);
    EXPECT_EQ(out.status.error(), "zip: not a valid zip file") << what;
    EXPECT_EQ(out.status.kind(), ErrorKind::notZip) << what;
    const Inflated next = inflateAll(inflater, pieces(compressed(good, -15), 1000), 4096);
    EXPECT_TRUE(next.status.ok() && next.finished && next.data == good) << what;
  }
}

TEST(Inflater, TakesTheCompleteCodeBesideTheIncompleteOne) {
  // The same block with the end of block in one bit: "a", as zlib reads it.
  const std::string stream("\x05\xc0\x01\x09\x00\x00\x00\x80\xa0\xad\xfe\x3f\x21\x02", 14);
  Inflater inflater;
  const Inflated out = inflateAll(inflater, pieces(stream, stream.size()), 4096);
  EXPECT_TRUE(out.status.ok() && out.finished) << out.status.error();
  EXPECT_EQ(out.data, "a");
}

TEST(Inflater, AStreamCutShortEndsWhereItStopsAndNothingAfterTheFinalBlockIsRead) {
  const std::string data = text(500000);
  const std::string stream = compressed(data, -15);
  Inflater inflater;

  const Inflated cut =
      inflateAll(inflater, pieces(stream.substr(0, stream.size() / 2), 4096), 4096);
  EXPECT_TRUE(cut.status.ok()) << cut.status.error();
  EXPECT_FALSE(cut.finished);
  EXPECT_GT(cut.data.size(), 0u);
  EXPECT_LT(cut.data.size(), data.size());
  EXPECT_EQ(cut.data, data.substr(0, cut.data.size()));

  // What follows the stream (the next record, damage) is neither read nor judged.
  const Inflated trailed =
      inflateAll(inflater, pieces(stream + "PK\x03\x04 and more", stream.size() + 16, true), 4096);
  EXPECT_TRUE(trailed.status.ok()) << trailed.status.error();
  EXPECT_TRUE(trailed.finished && trailed.data == data);
  const Inflated exact = inflateAll(inflater, pieces(stream, stream.size(), true), 4096);
  EXPECT_TRUE(exact.status.ok()) << exact.status.error();
  EXPECT_TRUE(exact.finished && exact.data == data);
}

TEST(Inflater, AFailedInputIsItsOwnFailure) {
  Inflater inflater;
  inflater.start([](char*, std::size_t) -> Expected<std::size_t> {
    return Status::failure("read C:\\a.zip: The device is not ready");
  });
  char buffer[64];
  EXPECT_EQ(inflater.read(buffer, sizeof buffer).status().error(),
            "read C:\\a.zip: The device is not ready");
}

TEST(Crc32, IsZipsCrc32InAnyPieces) {
  const std::string data = "." + noise(100000);
  for (const std::size_t size : {0, 1, 15, 16, 17, 4095, 100000}) {
    const char* at = data.data() + 1;  // unaligned
    const auto expected =
        static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(at), size));
    EXPECT_EQ(crc32(0, at, size), expected) << size;
    const std::size_t half = size / 3;
    EXPECT_EQ(crc32(crc32(0, at, half), at + half, size - half), expected) << size;
  }
}

}  // namespace
}  // namespace tolvane
