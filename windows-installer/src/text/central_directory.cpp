#include "central_directory.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "archive_entry.h"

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
constexpr std::uint16_t kZip64Field = 0x0001;
constexpr std::uint32_t kSaturated = 0xFFFFFFFF;
constexpr std::uint16_t kMethodWinZipAes = 99;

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

// The ZIP64 field holds 64-bit values only for the fixed fields that are
// saturated, in the order uncompressed size, compressed size, local header
// offset, disk number. A value the field does not hold stays saturated.
void takeZip64Sizes(std::string_view field, CentralDirectoryRecord& record) {
  std::size_t at = 0;
  for (std::uint64_t* value : {&record.size, &record.compressedSize}) {
    if (*value != kSaturated) continue;
    if (field.size() - at < 8) return;
    *value = u64(field, at);
    at += 8;
  }
}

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

// A directory's records, read in order through a window of at most
// kWindow bytes (or one record, when a record is larger): the memory used
// does not grow with the directory.
class RecordReader {
 public:
  RecordReader(const ReadAt& read, const DirectoryLocation& where)
      : read_(read), next_(where.offset), end_(where.offset + where.size) {}

  // The next record; nothing when the directory's bytes left do not hold
  // one. The record's name lives in the window until the next call.
  Expected<std::optional<CentralDirectoryRecord>> next() {
    Expected<bool> header = have(kCentralHeaderSize);
    if (!header.ok()) return header.status();
    const std::string_view view(window_);
    if (!header.value() || u32(view, at_) != kCentralSignature) return Nothing();
    const std::size_t nameLength = u16(view, at_ + 28);
    const std::size_t extraLength = u16(view, at_ + 30);
    const std::size_t commentLength = u16(view, at_ + 32);
    const std::size_t recordSize = kCentralHeaderSize + nameLength + extraLength + commentLength;
    Expected<bool> whole = have(recordSize);
    if (!whole.ok()) return whole.status();
    if (!whole.value()) return Nothing();

    const std::string_view record = std::string_view(window_).substr(at_, recordSize);
    at_ += recordSize;
    CentralDirectoryRecord found;
    found.flags = u16(record, 8);
    found.method = u16(record, 10);
    found.crc = u32(record, 16);
    found.compressedSize = u32(record, 20);
    found.size = u32(record, 24);
    found.name = record.substr(kCentralHeaderSize, nameLength);
    const std::string_view extra = record.substr(kCentralHeaderSize + nameLength, extraLength);
    bool zip64Seen = false;  // the library reads the first such field only
    for (std::size_t e = 0; e + 4 <= extra.size();) {
      const std::uint16_t id = u16(extra, e);
      const std::size_t length = u16(extra, e + 2);
      if (id == kUnicodePathField) found.hasUnicodePathField = true;
      if (id == kZip64Field && !zip64Seen) {
        takeZip64Sizes(extra.substr(e + 4, length), found);
        zip64Seen = true;
      }
      e += 4 + length;
    }
    return std::optional<CentralDirectoryRecord>(found);
  }

 private:
  static constexpr std::size_t kWindow = 64 * 1024;
  using Nothing = std::optional<CentralDirectoryRecord>;

  // Whether `size` bytes from the current record on are in the window,
  // reading on when they are not; false when the directory ends first.
  Expected<bool> have(std::size_t size) {
    if (window_.size() - at_ >= size) return true;
    window_.erase(0, at_);
    at_ = 0;
    const std::size_t missing = size - window_.size();
    const std::uint64_t left = end_ - next_;
    if (left < missing) return false;
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, std::max(missing, kWindow)));
    const std::size_t kept = window_.size();
    window_.resize(kept + chunk);
    if (Status s = read_(next_, window_.data() + kept, chunk); !s.ok()) return s;
    next_ += chunk;
    return true;
  }

  const ReadAt& read_;
  std::uint64_t next_;  // the first byte not read yet
  std::uint64_t end_;
  std::string window_;
  std::size_t at_ = 0;  // where the current record starts in the window
};

// Offers the records of the directory at `where` to `check` in order, and
// each one it accepts to `take`. True when all `where.count` records are
// there and accepted; a failed read as such.
template <typename Take>
Expected<bool> offerRecords(const ReadAt& read, const DirectoryLocation& where,
                            const DirectoryCheck& check, Take&& take) {
  RecordReader records(read, where);
  for (std::uint64_t index = 0; index < where.count; ++index) {
    Expected<std::optional<CentralDirectoryRecord>> next = records.next();
    if (!next.ok()) return next.status();
    if (!next.value()) return false;
    const CentralDirectoryRecord& record = *next.value();
    if (!check.matches(index, record)) return false;
    take(index, record);
  }
  return true;
}

// The directory at `where` if `check` accepts all its records; nothing
// otherwise, and a failed read as such.
Expected<std::optional<CentralDirectory>> readMatching(const ReadAt& read,
                                                       const DirectoryLocation& where,
                                                       const DirectoryCheck& check) {
  CentralDirectory directory;
  directory.entries.reserve(static_cast<std::size_t>(where.count));
  Expected<bool> all = offerRecords(
      read, where, check, [&directory](std::uint64_t index, const CentralDirectoryRecord& record) {
        directory.entries.push_back({record.crc, record.flags, record.method});
        if (record.hasUnicodePathField || record.name.find('\0') != std::string_view::npos) {
          directory.otherNames.emplace(index, std::string(record.name));
        }
      });
  if (!all.ok()) return all.status();
  if (!all.value()) return std::optional<CentralDirectory>();
  return std::optional<CentralDirectory>(std::move(directory));
}

// Whether `check` accepts all the records at `where` and one of them differs
// from `accepted`'s entry in the data-descriptor bit. Nothing is kept.
Expected<bool> disagreesOnDataDescriptors(const ReadAt& read, const DirectoryLocation& where,
                                          const DirectoryCheck& check,
                                          const CentralDirectory& accepted) {
  bool differs = false;
  Expected<bool> all = offerRecords(
      read, where, check, [&](std::uint64_t index, const CentralDirectoryRecord& record) {
        differs |= ((record.flags ^ accepted.entries[index].flags) & kFlagDataDescriptor) != 0;
      });
  if (!all.ok()) return all.status();
  return all.value() && differs;
}

}  // namespace

bool matchesLibraryEntry(const CentralDirectoryRecord& record, const LibraryEntry& entry) {
  const bool aes = record.method == kMethodWinZipAes && entry.reportsEncryption;
  if ((entry.method != record.method && !aes) || entry.crc != record.crc) return false;
  if (entry.size != record.size || entry.compressedSize != record.compressedSize) return false;
  if (record.hasUnicodePathField) return true;
  return std::equal(
      record.name.begin(), record.name.end(), entry.name.begin(), entry.name.end(),
      [](char stored, char library) { return (stored == '\0' ? ' ' : stored) == library; });
}

Expected<CentralDirectory> readCentralDirectory(const ReadAt& read, std::uint64_t archiveSize,
                                                const DirectoryCheck& check) {
  const std::size_t tailSize = static_cast<std::size_t>(
      std::min<std::uint64_t>(archiveSize, kMaxCommentSize + kEndSize + kLocatorSize));
  const std::uint64_t tailOffset = archiveSize - tailSize;
  std::string tail;
  if (Status s = readBytes(read, tailOffset, tailSize, tail); !s.ok()) return s;

  std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> tried;
  std::uint64_t budget = archiveSize;  // bytes the directories may still read
  std::optional<CentralDirectory> accepted;
  for (std::size_t at = 0; at + kEndSize <= tail.size(); ++at) {
    if (u32(tail, at) != kEndSignature) continue;
    Expected<std::optional<DirectoryLocation>> location =
        locateDirectory(read, tail, tailOffset, at);
    if (!location.ok()) return location.status();
    if (!location.value()) continue;
    const DirectoryLocation& where = *location.value();
    if (where.count != check.count) continue;
    // Each record takes at least its fixed header: a count beyond that is a lie.
    if (where.count > where.size / kCentralHeaderSize) continue;
    if (!tried.emplace(where.offset, where.size, where.count).second) continue;
    // Also once a directory is accepted: one left unread could disagree with it.
    if (where.size > budget) return notZip();
    budget -= where.size;
    if (!accepted) {
      Expected<std::optional<CentralDirectory>> directory = readMatching(read, where, check);
      if (!directory.ok()) return directory.status();
      accepted = std::move(directory.value());
      continue;
    }
    // The library may have read this directory instead: its entries' CRC-32
    // checks must not depend on which.
    Expected<bool> disagrees = disagreesOnDataDescriptors(read, where, check, *accepted);
    if (!disagrees.ok()) return disagrees.status();
    if (disagrees.value()) return notZip();
  }
  if (!accepted) return notZip();
  return std::move(*accepted);
}

}  // namespace tolvane
