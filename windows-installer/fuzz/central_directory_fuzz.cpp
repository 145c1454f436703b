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

// The entry count of the last end record in the archive: the count a
// library would most likely report, so that directories do get read.
std::uint64_t lastEndCount(std::string_view archive) {
  const std::size_t at = archive.rfind("PK\x05\x06");
  if (at == std::string_view::npos || archive.size() - at < 12) return 1;
  return static_cast<unsigned char>(archive[at + 10]) | static_cast<unsigned char>(archive[at + 11])
                                                            << 8;
}

void readWith(std::string_view archive, std::uint64_t count, bool accept) {
  std::uint64_t bytesRead = 0;
  const tolvane::ReadAt read = [&](std::uint64_t offset, char* data, std::size_t size) {
    if (offset > archive.size() || size > archive.size() - offset) return tolvane::unexpectedEof();
    std::memcpy(data, archive.data() + offset, size);
    bytesRead += size;
    return tolvane::Status();
  };
  std::uint64_t offered = 0;
  const tolvane::DirectoryCheck check{
      count, [&](std::uint64_t index, const tolvane::CentralDirectoryRecord& record) {
        // Records come in order, and each name lies in the archive.
        if (index != 0 && index != offered) std::abort();
        offered = index + 1;
        if (record.name.size() > archive.size()) std::abort();
        return accept;
      }};
  const auto directory = tolvane::readCentralDirectory(read, archive.size(), check);
  if (!directory.ok() && directory.status().kind() != tolvane::ErrorKind::notZip) std::abort();
  if (directory.ok() && (!accept && count > 0)) std::abort();
  if (directory.ok() && directory.value().entries.size() != count) std::abort();
  // The tail once, at most one ZIP64 record per end record, and directories
  // that together read no more than the archive's size.
  if (bytesRead > 2 * archive.size() + kZip64EndSize * countEndSignatures(archive)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  for (const std::uint64_t count : {std::uint64_t{0}, std::uint64_t{1}, lastEndCount(archive)}) {
    readWith(archive, count, true);
    readWith(archive, count, false);
  }
  return 0;
}
