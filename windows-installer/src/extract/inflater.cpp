#include "inflater.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>

namespace tolvane {
namespace {

// Compressed bytes are asked for in pieces of this size: each piece is a
// copy out of the archive's own read buffer, so a larger one buys nothing
// but memory.
constexpr std::size_t kInputPiece = 16 * 1024;

}  // namespace

struct Inflater::State {
  inflate_state inflate;
  Input input;
  bool hungry = true;  // the last call gave nothing with the input it had
  bool inputEnded = false;
  unsigned char buffer[kInputPiece];
};

Inflater::Inflater() : state_(std::make_unique<State>()) {}
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;
Inflater::~Inflater() = default;

void Inflater::start(Input input) {
  isal_inflate_init(&state_->inflate);  // raw deflate: no header, no checksum of its own
  state_->input = std::move(input);
  state_->hungry = true;
  state_->inputEnded = false;
}

Expected<std::size_t> Inflater::read(char* data, std::size_t capacity) {
  State& state = *state_;
  inflate_state& stream = state.inflate;
  const auto room = static_cast<std::uint32_t>(
      std::min<std::size_t>(capacity, std::numeric_limits<std::uint32_t>::max()));
  for (;;) {
    if (finished()) return std::size_t{0};
    // More input only once what it holds gives nothing more: the stream may
    // end with the bytes it already has, and nothing after it is read.
    if (state.hungry && stream.avail_in == 0 && !state.inputEnded) {
      const Expected<std::size_t> got =
          state.input(reinterpret_cast<char*>(state.buffer), kInputPiece);
      if (!got.ok()) return got.status();
      state.inputEnded = got.value() == 0;
      stream.next_in = state.buffer;
      stream.avail_in = static_cast<std::uint32_t>(got.value());
    }
    const std::uint32_t before = stream.avail_in;
    stream.next_out = reinterpret_cast<std::uint8_t*>(data);
    stream.avail_out = room;
    if (isal_inflate(&stream) != ISAL_DECOMP_OK) return notZip();
    const std::size_t produced = room - stream.avail_out;
    if (produced > 0 || finished()) {
      state.hungry = false;
      return produced;
    }
    if (state.hungry) {
      // With no more to give, the stream has ended where it stops.
      if (state.inputEnded) return std::size_t{0};
      if (stream.avail_in != 0 && stream.avail_in == before) return notZip();  // took nothing
    }
    state.hungry = true;
  }
}

bool Inflater::finished() const { return state_->inflate.block_state == ISAL_BLOCK_FINISH; }

std::uint32_t crc32(std::uint32_t crc, const char* data, std::size_t size) {
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data), size);
}

}  // namespace tolvane
