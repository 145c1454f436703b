// The central-directory reader on arbitrary archive bytes: no read outside
// the archive, no crash, and no more reading than its budget allows however
// many end records the tail holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "central_directory.h"

namespace {

constexpr std::size_t kZip64EndSize = 56;

std::size_t countEndSignatures(std::string_view archive) {
  std::size_t count = 0;
  for (std::size_t at = 0; at + 4 <= archive.size(); ++at) {
    count += archive.compare(at, 4, "PK\x05\x06") == 0;
  }
  return count;
}

void readWith(std::string_view archive, bool acceptFirst) {
  std::uint64_t bytesRead = 0;
  const tolvane::ReadAt read = [&](std::uint64_t offset, char* data, std::size_t size) {
    if (offset > archive.size() || size > archive.size() - offset) return tolvane::unexpectedEof();
    std::memcpy(data, archive.data() + offset, size);
    bytesRead += size;
    return tolvane::Status();
  };
  const auto entries =
      tolvane::readCentralDirectory(read, archive.size(), [&](const auto&) { return acceptFirst; });
  if (!entries.ok() && entries.status().kind() != tolvane::ErrorKind::notZip) std::abort();
  if (!acceptFirst && entries.ok()) std::abort();
  // The tail once, at most one ZIP64 record per end record, and directories
  // that together read no more than the archive's size.
  if (bytesRead > 2 * archive.size() + kZip64EndSize * countEndSignatures(archive)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  readWith(archive, true);
  readWith(archive, false);
  return 0;
}
