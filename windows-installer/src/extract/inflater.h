// Raw deflate data, as a ZIP entry holds it, inflated by ISA-L in constant
// memory, and ZIP's CRC-32 by ISA-L: the two things the reader asks of it.
// ISA-L picks its code for the CPU at run time (SSE, AVX2, AVX-512, or plain
// C where a CPU has none of them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "status.h"

namespace tolvane {

class Inflater {
 public:
  // Fills `data` with up to `size` compressed bytes: how many, 0 at their end.
  using Input = std::function<Expected<std::size_t>(char* data, std::size_t size)>;

  // Its state and input buffer are allocated once, for stream after stream.
  Inflater();
  Inflater(Inflater&&) noexcept;
  Inflater& operator=(Inflater&&) noexcept;
  ~Inflater();

  // Starts a new stream, whose compressed bytes come from `input`.
  void start(Input input);

  // The next piece of the data, at most `capacity` bytes; 0 at its end: its
  // final block read, or its compressed bytes ended before one (what came
  // is for the entry's declared size and CRC-32 to judge; whatever follows
  // the final block is never read). "zip: not a valid zip file" for data
  // that breaks the deflate format; a failed input's own failure.
  Expected<std::size_t> read(char* data, std::size_t capacity);

  // Whether the stream's final block has been read.
  bool finished() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ZIP's (and gzip's) CRC-32 of `data`, continued from `crc` (0 to begin).
std::uint32_t crc32(std::uint32_t crc, const char* data, std::size_t size);

}  // namespace tolvane
