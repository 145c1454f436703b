#include "sha256.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"
#include "win32.h"

namespace tolvane {
namespace {

class FileSha256 : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = folder_.file(name);
    std::ofstream(std::filesystem::path(widen(path)), std::ios::binary) << bytes;
    return path;
  }

  testing::ScopedTempDir folder_{"sha256"};
};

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
  const std::string missing = folder_.file("missing.zip");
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

}  // namespace
}  // namespace tolvane
