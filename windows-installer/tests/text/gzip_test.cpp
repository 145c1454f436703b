#include "gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "compressed.h"

namespace tolvane {
namespace {

std::string gzipOf(const std::string& data) { return testing::compressed(data, 16 + MAX_WBITS); }

// Decodes `encoded` fed in pieces of `piece` bytes; returns the error text or
// the decoded data after "ok:".
std::string decodeInPieces(const std::string& encoded, size_t piece) {
  GzipDecoder decoder;
  std::string decoded;
  const GzipDecoder::Sink sink = [&](std::string_view data) {
    decoded += data;
    return Status();
  };
  for (size_t at = 0; at < encoded.size(); at += piece) {
    if (Status s = decoder.decode(std::string_view(encoded).substr(at, piece), sink); !s.ok()) {
      return s.error();
    }
  }
  if (Status s = decoder.finish(); !s.ok()) return s.error();
  return "ok:" + decoded;
}

std::string sampleData() {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>((i * 7919) % 251);
  return data;
}

TEST(GzipDecoder, DecodesWhateverTheChunking) {
  const std::string data = sampleData();
  const std::string encoded = gzipOf(data);
  for (size_t piece : {size_t(1), size_t(7), size_t(65536), encoded.size()}) {
    EXPECT_EQ(decodeInPieces(encoded, piece), "ok:" + data) << piece;
  }
  // Concatenated members are one stream, as gzip(1) writes them.
  EXPECT_EQ(decodeInPieces(gzipOf("first ") + gzipOf("second"), 5), "ok:first second");
}

// A damaged or cut body must fail, never pass on partial data as the archive.
TEST(GzipDecoder, FailsOnDamagedOrTruncatedStreams) {
  const std::string encoded = gzipOf(sampleData());
  std::string damaged = encoded;
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 16; ++i) damaged[i] ^= 0x5A;
  std::string badTrailer = encoded;
  badTrailer[badTrailer.size() - 6] ^= 0x01;  // CRC-32 of the data

  EXPECT_EQ(decodeInPieces("not gzip at all", 4), "gzip: incorrect header check");
  EXPECT_EQ(decodeInPieces(damaged, 4096).rfind("gzip: ", 0), 0u);
  EXPECT_EQ(decodeInPieces(badTrailer, 4096), "gzip: incorrect data check");
  EXPECT_EQ(decodeInPieces(encoded.substr(0, encoded.size() / 2), 4096),
            "gzip: unexpected end of data");
  EXPECT_EQ(decodeInPieces(encoded + "garbage!", 4096), "gzip: incorrect header check");
}

TEST(GzipDecoder, PassesOnTheSinksFailure) {
  GzipDecoder decoder;
  const Status status = decoder.decode(
      gzipOf("data"), [](std::string_view) { return Status::failure("write C:\\x: disk full"); });
  EXPECT_EQ(status.error(), "write C:\\x: disk full");
}

}  // namespace
}  // namespace tolvane
