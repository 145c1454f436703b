// The central-directory reader on arbitrary archive bytes: no read outside
// the archive, no crash, and no more reading than its budget allows however
// many end records the tail holds. A directory is accepted only with all its
// records, and only when no other directory the check accepts in full
// differs from it in any entry's data-descriptor bit: neither one offered in
// the same call, nor the one a check that passes over the first accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "archive_entry.h"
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

// How the check answers: every record, none, or every record except the
// last of the first directory it would otherwise accept in full.
enum class Check { acceptAll, refuseAll, passOverFirst };

using DescriptorBits = std::vector<bool>;

// The data-descriptor bits of the directory read with `how`; nothing when
// it is refused.
std::optional<DescriptorBits> readWith(std::string_view archive, std::uint64_t count, Check how) {
  std::uint64_t bytesRead = 0;
  const tolvane::ReadAt read = [&](std::uint64_t offset, char* data, std::size_t size) {
    if (offset > archive.size() || size > archive.size() - offset) return tolvane::unexpectedEof();
    std::memcpy(data, archive.data() + offset, size);
    bytesRead += size;
    return tolvane::Status();
  };
  std::uint64_t offered = 0;
  bool passedOver = false;
  // The bits of the directory being offered, and of the first one accepted
  // in full; whether a later one accepted in full differed from it.
  DescriptorBits bits;
  std::optional<DescriptorBits> firstAccepted;
  bool disagreement = false;
  const tolvane::DirectoryCheck check{
      count, [&](std::uint64_t index, const tolvane::CentralDirectoryRecord& record) {
        // Records come in order, and each name lies in the archive.
        if (index != 0 && index != offered) std::abort();
        offered = index + 1;
        if (record.name.size() > archive.size()) std::abort();
        if (index == 0) bits.clear();
        bits.push_back((record.flags & tolvane::kFlagDataDescriptor) != 0);
        if (how == Check::refuseAll) return false;
        if (index + 1 < count) return true;
        if (how == Check::passOverFirst && !passedOver) {
          passedOver = true;
          return false;
        }
        if (!firstAccepted) firstAccepted = bits;
        disagreement |= bits != *firstAccepted;
        return true;
      }};
  const auto directory = tolvane::readCentralDirectory(read, archive.size(), check);
  // The tail once, at most one ZIP64 record per end record, and directories
  // that together read no more than the archive's size.
  if (bytesRead > 2 * archive.size() + kZip64EndSize * countEndSignatures(archive)) std::abort();
  if (!directory.ok()) {
    if (directory.status().kind() != tolvane::ErrorKind::notZip) std::abort();
    return std::nullopt;
  }
  if (directory.value().entries.size() != count) std::abort();
  DescriptorBits kept;
  for (const tolvane::StoredEntry& entry : directory.value().entries) {
    kept.push_back((entry.flags & tolvane::kFlagDataDescriptor) != 0);
  }
  // Accepted only with all its records, as the first directory accepted in
  // full, and when no other directory accepted in full differs from it.
  if (count > 0 &&
      (how == Check::refuseAll || !firstAccepted || disagreement || kept != *firstAccepted)) {
    std::abort();
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  for (const std::uint64_t count : {std::uint64_t{0}, std::uint64_t{1}, lastEndCount(archive)}) {
    const std::optional<DescriptorBits> first = readWith(archive, count, Check::acceptAll);
    readWith(archive, count, Check::refuseAll);
    if (count == 0) continue;
    // Another directory the check accepts, found by passing over the first:
    // the library may have read either, so both cannot be taken with
    // different bits.
    const std::optional<DescriptorBits> next = readWith(archive, count, Check::passOverFirst);
    if (first && next && *first != *next) std::abort();
  }
  return 0;
}
