// A gzip body from the network, however the transfer splits it: decoded or
// refused without a crash, with the same data and the same verdict as when
// it arrives in one piece. The last two bytes choose the split.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gzip.h"

namespace {

// A bomb is cut short, not followed: that holds at any limit, and a small one
// keeps every input quick once the corpus holds bombs.
constexpr std::size_t kOutputLimit = 1 << 20;

struct Outcome {
  std::string data;
  tolvane::Status decoded;
  tolvane::Status finished;
  bool cutShort = false;
};

Outcome decode(std::string_view body, std::uint16_t splitSeed) {
  Outcome outcome;
  tolvane::GzipDecoder decoder;
  const tolvane::GzipDecoder::Sink sink = [&](std::string_view piece) {
    outcome.data += piece;
    if (outcome.data.size() <= kOutputLimit) return tolvane::Status();
    outcome.cutShort = true;
    return tolvane::Status::failure("too much");
  };
  std::uint32_t state = splitSeed;
  while (true) {
    std::size_t chunk = body.size();
    if (splitSeed != 0) {
      state = state * 1103515245u + 12345u;
      chunk = std::min<std::size_t>((state >> 16) % 67, body.size());  // empty pieces too
    }
    outcome.decoded = decoder.decode(body.substr(0, chunk), sink);
    body.remove_prefix(chunk);
    if (!outcome.decoded.ok() || body.empty()) break;
  }
  outcome.finished = decoder.finish();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint16_t splitSeed = input.ConsumeIntegral<std::uint16_t>();
  const std::string body = input.ConsumeRemainingBytesAsString();

  const Outcome whole = decode(body, 0);
  const Outcome split = decode(body, splitSeed | 1);
  if (whole.cutShort || split.cutShort) return 0;
  if (whole.decoded.ok() != split.decoded.ok() || whole.finished.ok() != split.finished.ok()) {
    std::abort();
  }
  // The data of a body that is refused may differ: zlib reports an error in
  // place of the data of the same call, and output it holds back when the
  // input runs out mid-member comes only with the next piece, if any.
  const bool accepted = whole.decoded.ok() && whole.finished.ok();
  if (accepted && whole.data != split.data) std::abort();
  if (!whole.decoded.ok() && whole.decoded.kind() != tolvane::ErrorKind::badEncoding) std::abort();
  return 0;
}
