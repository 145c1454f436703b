// Raw deflate data inflated by the extraction's own inflater (ISA-L) and by
// zlib, the reference, on the same bytes: ISA-L must take exactly the
// streams zlib takes, and give the same bytes for them.
//
// Each run ends in one of four outcomes: complete (the final block read),
// refused (the data breaks the format), truncated (the bytes ended before a
// final block) or cut (256 KiB came out: a bomb is cut short, not followed,
// and a small limit keeps every input quick).
// What is compared:
// - both complete: the same bytes;
// - one complete and the other not: a finding (whatever the other said);
// - neither complete: the shorter output is the start of the longer, and
//   refused and truncated count as one verdict, since where a decoder first
//   notices bad data depends on how far ahead it reads (ISA-L reads a whole
//   block header before it judges it, zlib judges a code as it comes);
// - cut: the first 256 KiB agree, verdicts are not compared.
// Bytes after the final block are ignored by both, as the extraction
// ignores them. The first bytes choose how the input is split and how much
// output is asked for at a time.
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inflater.h"

namespace {

constexpr std::size_t kOutputLimit = 256 * 1024;

enum class Verdict { complete, refused, truncated, cut };

struct Outcome {
  std::string data;
  Verdict verdict = Verdict::truncated;
};

// The core's inflater, fed in pieces of 1 to 67 bytes (or whole), asked for
// `capacity` bytes at a time.
Outcome isal(std::string_view body, std::uint16_t splitSeed, std::size_t capacity) {
  Outcome outcome;
  tolvane::Inflater inflater;
  std::uint32_t state = splitSeed;
  inflater.start([&](char* data, std::size_t size) -> tolvane::Expected<std::size_t> {
    std::size_t piece = body.size();
    if (splitSeed != 0) {
      state = state * 1103515245u + 12345u;
      piece = 1 + (state >> 16) % 67;
    }
    piece = std::min({piece, size, body.size()});
    std::copy_n(body.data(), piece, data);
    body.remove_prefix(piece);
    return piece;
  });
  std::string buffer(capacity, '\0');
  for (;;) {
    const tolvane::Expected<std::size_t> got = inflater.read(buffer.data(), capacity);
    if (!got.ok()) {
      if (got.status().kind() != tolvane::ErrorKind::notZip) std::abort();
      outcome.verdict = Verdict::refused;
      return outcome;
    }
    if (got.value() == 0) {
      outcome.verdict = inflater.finished() ? Verdict::complete : Verdict::truncated;
      return outcome;
    }
    outcome.data.append(buffer.data(), got.value());
    if (outcome.data.size() >= kOutputLimit) {
      outcome.verdict = Verdict::cut;
      return outcome;
    }
  }
}

// zlib, the whole input at once.
Outcome zlib(std::string_view body) {
  Outcome outcome;
  z_stream stream = {};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) std::abort();
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    outcome.data.append(buffer.data(), buffer.size() - stream.avail_out);
    if (status == Z_STREAM_END) {
      outcome.verdict = Verdict::complete;
      break;
    }
    if (status == Z_DATA_ERROR) {
      outcome.verdict = Verdict::refused;
      break;
    }
    if (outcome.data.size() >= kOutputLimit) {
      outcome.verdict = Verdict::cut;
      break;
    }
    if (status == Z_BUF_ERROR || stream.avail_in == 0) {
      if (stream.avail_out != 0) break;  // truncated: all input used, output not full
      continue;
    }
    if (status != Z_OK) std::abort();
  }
  inflateEnd(&stream);
  return outcome;
}

bool startsWith(const std::string& longer, const std::string& shorter) {
  return longer.compare(0, shorter.size(), shorter) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint16_t splitSeed = input.ConsumeIntegral<std::uint16_t>();
  // Byte by byte is the unit tests' (a bomb read so would take seconds).
  static constexpr std::size_t kCapacities[] = {7, 100, 4096, 40000, 256 * 1024};
  const std::size_t capacity = input.PickValueInArray(kCapacities);
  const std::string body = input.ConsumeRemainingBytesAsString();

  const Outcome reference = zlib(body);
  const Outcome tested = isal(body, splitSeed, capacity);
  const bool cut = reference.verdict == Verdict::cut || tested.verdict == Verdict::cut;
  if (cut) {
    const std::size_t common = std::min(reference.data.size(), tested.data.size());
    if (reference.data.compare(0, common, tested.data, 0, common) != 0) std::abort();
    return 0;
  }
  const bool referenceTakes = reference.verdict == Verdict::complete;
  if (referenceTakes != (tested.verdict == Verdict::complete)) std::abort();
  if (referenceTakes && reference.data != tested.data) std::abort();
  const bool prefixes = reference.data.size() <= tested.data.size()
                            ? startsWith(tested.data, reference.data)
                            : startsWith(reference.data, tested.data);
  if (!prefixes) std::abort();
  return 0;
}
