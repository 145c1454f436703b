// Data compressed by zlib for the tests: raw deflate (a ZIP entry's data,
// window bits -15) or a gzip member (16 + 15), in the strategy given (fixed
// Huffman codes: Z_FIXED).
#pragma once

#include <zlib.h>

#include <string>

namespace tolvane::testing {

inline std::string compressed(const std::string& data, int windowBits,
                              int strategy = Z_DEFAULT_STRATEGY) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, strategy);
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

}  // namespace tolvane::testing
