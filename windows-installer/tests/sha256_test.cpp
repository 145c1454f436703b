#include "sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

std::string digestOf(const std::string& bytes, std::size_t piece) {
  Expected<Sha256> digest = Sha256::start();
  EXPECT_TRUE(digest.ok()) << digest.status().error();
  if (!digest.ok()) return {};
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const Status added = digest.value().add(std::string_view(bytes).substr(at, piece));
    EXPECT_TRUE(added.ok()) << added.error();
  }
  Expected<std::string> finished = digest.value().finish();
  EXPECT_TRUE(finished.ok()) << finished.status().error();
  return finished.ok() ? finished.value() : std::string();
}

// Known digests, whole and in pieces of every kind (one byte, a size that
// splits SHA-256's 64-byte blocks, and one larger than the input): a piece
// lost, repeated or reordered at a boundary would change the digest.
TEST(Sha256, DigestsTheBytesWholeAndInPieces) {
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
    for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 20}) {
      if (piece == 1 && c.bytes.size() > 1000) continue;  // a million calls prove nothing more
      EXPECT_EQ(digestOf(c.bytes, piece), c.digest) << c.bytes.size() << " bytes by " << piece;
    }
  }
}

// A digest is finished once: adding to it afterwards must fail rather than
// yield a digest of only part of the bytes.
TEST(Sha256, RefusesBytesOnceFinished) {
  Expected<Sha256> digest = Sha256::start();
  ASSERT_TRUE(digest.ok()) << digest.status().error();
  ASSERT_TRUE(digest.value().finish().ok());
  EXPECT_FALSE(digest.value().add("abc").ok());
  EXPECT_FALSE(digest.value().finish().ok());
}

TEST(SameDigest, IgnoresCaseOnly) {
  const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  EXPECT_TRUE(sameDigest(lower, upper));
  EXPECT_FALSE(sameDigest(lower, lower.substr(1)));
  EXPECT_FALSE(sameDigest(lower, "ca" + lower.substr(2)));
  EXPECT_FALSE(sameDigest(lower, ""));
}

}  // namespace
}  // namespace tolvane
