#include "central_directory.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

namespace tolvane {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::uint16_t kUnicodePathField = 0x7075;

std::uint64_t little(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(little(b, at, 2));
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(little(b, at, 4));
}
std::uint64_t u64(std::string_view b, std::size_t at) { return little(b, at, 8); }

struct DirectoryLocation {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
};

Status readBytes(const ReadAt& read, std::uint64_t offset, std::size_t size, std::string& out) {
  out.assign(size, '\0');
  return read(offset, out.data(), size);
}

// Where the directory lies according to the end record at `endOffset`, using
// the ZIP64 record when a locator precedes it. Nothing when the records do not
// hold together; a failed read is returned as such.
Expected<std::optional<DirectoryLocation>> locateDirectory(const ReadAt& read,
                                                           std::string_view tail,
                                                           std::uint64_t tailOffset,
                                                           std::size_t endAt) {
  DirectoryLocation location{u32(tail, endAt + 16), u32(tail, endAt + 12), u16(tail, endAt + 10)};
  if (endAt >= kLocatorSize && u32(tail, endAt - kLocatorSize) == kZip64LocatorSignature) {
    const std::uint64_t zip64EndOffset = u64(tail, endAt - kLocatorSize + 8);
    if (zip64EndOffset > tailOffset + endAt - kLocatorSize)
      return std::optional<DirectoryLocation>();
    std::string record;
    if (Status s = readBytes(read, zip64EndOffset, kZip64EndSize, record); !s.ok()) {
      if (s.kind() == ErrorKind::unexpectedEof) return std::optional<DirectoryLocation>();
      return s;
    }
    if (u32(record, 0) != kZip64EndSignature) return std::optional<DirectoryLocation>();
    location = {u64(record, 48), u64(record, 40), u64(record, 32)};
  }
  const std::uint64_t endOffset = tailOffset + endAt;
  if (location.offset > endOffset || location.size > endOffset - location.offset) {
    return std::optional<DirectoryLocation>();
  }
  return std::optional<DirectoryLocation>(location);
}

// The records of a directory read whole; nothing when they do not fill it.
std::optional<std::vector<CentralDirectoryEntry>> parseRecords(std::string_view directory,
                                                               std::uint64_t count) {
  std::vector<CentralDirectoryEntry> entries;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (directory.size() - at < kCentralHeaderSize || u32(directory, at) != kCentralSignature) {
      return std::nullopt;
    }
    const std::size_t nameLength = u16(directory, at + 28);
    const std::size_t extraLength = u16(directory, at + 30);
    const std::size_t commentLength = u16(directory, at + 32);
    const std::size_t recordSize = kCentralHeaderSize + nameLength + extraLength + commentLength;
    if (directory.size() - at < recordSize) return std::nullopt;

    CentralDirectoryEntry entry;
    entry.flags = u16(directory, at + 8);
    entry.method = u16(directory, at + 10);
    entry.crc = u32(directory, at + 16);
    entry.name.assign(directory.substr(at + kCentralHeaderSize, nameLength));
    const std::string_view extra =
        directory.substr(at + kCentralHeaderSize + nameLength, extraLength);
    for (std::size_t e = 0; e + 4 <= extra.size();) {
      if (u16(extra, e) == kUnicodePathField) entry.hasUnicodePathField = true;
      e += 4 + u16(extra, e + 2);
    }
    entries.push_back(std::move(entry));
    at += recordSize;
  }
  return entries;
}

}  // namespace

Expected<std::vector<CentralDirectoryEntry>> readCentralDirectory(const ReadAt& read,
                                                                  std::uint64_t archiveSize,
                                                                  const DirectoryCheck& matches) {
  const std::size_t tailSize = static_cast<std::size_t>(
      std::min<std::uint64_t>(archiveSize, kMaxCommentSize + kEndSize + kLocatorSize));
  const std::uint64_t tailOffset = archiveSize - tailSize;
  std::string tail;
  if (Status s = readBytes(read, tailOffset, tailSize, tail); !s.ok()) return s;

  std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> tried;
  std::uint64_t budget = archiveSize;  // bytes the directories may still read
  for (std::size_t at = 0; at + kEndSize <= tail.size(); ++at) {
    if (u32(tail, at) != kEndSignature) continue;
    Expected<std::optional<DirectoryLocation>> location =
        locateDirectory(read, tail, tailOffset, at);
    if (!location.ok()) return location.status();
    if (!location.value()) continue;
    const DirectoryLocation& where = *location.value();
    // Each record takes at least its fixed header: a count beyond that is a lie.
    if (where.count > where.size / kCentralHeaderSize) continue;
    if (!tried.emplace(where.offset, where.size, where.count).second) continue;
    if (where.size > budget) return notZip();
    budget -= where.size;
    std::string directory;
    if (Status s = readBytes(read, where.offset, static_cast<std::size_t>(where.size), directory);
        !s.ok()) {
      return s;
    }
    std::optional<std::vector<CentralDirectoryEntry>> entries =
        parseRecords(directory, where.count);
    if (entries && matches(*entries)) return std::move(*entries);
  }
  return notZip();
}

}  // namespace tolvane
