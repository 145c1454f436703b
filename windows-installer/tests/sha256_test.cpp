#include "sha256.h"

#include <windows.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "gzip.h"
#include "win32.h"

namespace tolvane {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tolvane-sha256-" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = dir_ / widen(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return narrow(path.wstring());
  }

  std::filesystem::path dir_;
};

using FileSha256 = TempDir;

// Known digests, and a file longer than one read so that chunks are joined.
TEST_F(FileSha256, DigestsTheFileBytes) {
  struct Case {
    std::string bytes;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    const Expected<std::string> digest = fileSha256(write("岚舟.zip", c.bytes));
    ASSERT_TRUE(digest.ok()) << digest.status().error();
    EXPECT_EQ(digest.value(), c.digest) << c.bytes.size();
  }
}

TEST_F(FileSha256, NamesTheFileItCannotOpen) {
  const std::string missing = narrow((dir_ / "missing.zip").wstring());
  const Expected<std::string> digest = fileSha256(missing);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.status().error(), operationError("open", missing, ERROR_FILE_NOT_FOUND).error());
}

TEST(SameDigest, IgnoresCaseOnly) {
  const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  EXPECT_TRUE(sameDigest(lower, upper));
  EXPECT_FALSE(sameDigest(lower, lower.substr(1)));
  EXPECT_FALSE(sameDigest(lower, "ca" + lower.substr(2)));
  EXPECT_FALSE(sameDigest(lower, ""));
}

std::string gzipOf(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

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
  const Status status = decoder.decode(gzipOf("data"), [](std::string_view) {
    return Status::failure("write C:\\x: disk full");
  });
  EXPECT_EQ(status.error(), "write C:\\x: disk full");
}

}  // namespace
}  // namespace tolvane
