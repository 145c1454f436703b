#include "zip_archive.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tolvane {
namespace {

TEST(ZipErrors, MapOntoTheUserFacingTexts) {
  const std::pair<int, std::string> cases[] = {
      {ZIP_ER_NOZIP, "zip: not a valid zip file"},
      {ZIP_ER_INCONS, "zip: not a valid zip file"},
      {ZIP_ER_MULTIDISK, "zip: not a valid zip file"},
      {ZIP_ER_ZLIB, "zip: not a valid zip file"},
      {ZIP_ER_CRC, "zip: checksum error"},
      {ZIP_ER_EOF, "unexpected EOF"},
      {ZIP_ER_COMPNOTSUPP, "zip: unsupported compression algorithm"},
      {ZIP_ER_ENCRNOTSUPP, "zip: unsupported compression algorithm"},
      {ZIP_ER_NOPASSWD, "zip: unsupported compression algorithm"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(zipFailure(code).error(), text) << code;
  EXPECT_EQ(zipFailure(ZIP_ER_MEMORY).error().rfind("zip: ", 0), 0u);
  EXPECT_GT(zipFailure(ZIP_ER_MEMORY).error().size(), 5u);
}
}  // namespace
}  // namespace tolvane
