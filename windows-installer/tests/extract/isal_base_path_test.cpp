// Built into the base-path test program only: that program must run ISA-L's
// plain C code, with none of its CPU-specific code linked in (its entry
// points, linked before the library, stand in for the CPU dispatch). Weak
// references pull nothing from the library: an address is set only where
// something else linked the code.
#include <gtest/gtest.h>

#include <cstdint>

extern "C" {
int decode_huffman_code_block_stateless_01(void*, std::uint8_t*) __attribute__((weak));
int decode_huffman_code_block_stateless_04(void*, std::uint8_t*) __attribute__((weak));
std::uint32_t crc32_gzip_refl_by8(std::uint32_t, const unsigned char*, std::uint64_t)
    __attribute__((weak));
std::uint32_t crc32_gzip_refl_by16_10(std::uint32_t, const unsigned char*, std::uint64_t)
    __attribute__((weak));
int decode_huffman_code_block_stateless_base(void*, std::uint8_t*);
}

TEST(IsalBasePath, NoCpuSpecificCodeIsLinked) {
  EXPECT_EQ(&decode_huffman_code_block_stateless_01, nullptr);
  EXPECT_EQ(&decode_huffman_code_block_stateless_04, nullptr);
  EXPECT_EQ(&crc32_gzip_refl_by8, nullptr);
  EXPECT_EQ(&crc32_gzip_refl_by16_10, nullptr);
  EXPECT_NE(&decode_huffman_code_block_stateless_base, nullptr);
}
