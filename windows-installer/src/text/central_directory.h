// The entry names exactly as the archive stores them. The ZIP library turns
// a NUL byte in a name into a blank ("a\0.exe" would be written as "a .exe")
// and substitutes a name from a Unicode-path extra field when one is present;
// the installer must judge the bytes that are really there. This
// reads only the central directory's records, in order and through a window
// of bounded size, and the caller matches them against what the library
// read, entry by entry (matchesLibraryEntry). What it keeps is a few bytes
// per entry: the names that the library reads as stored stay the library's.
// Nothing here needs the ZIP library or Windows, so that any program linking
// the library can make the same comparison.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace tolvane {

// One record as the archive stores it. The name is valid only during the
// call that receives it.
struct CentralDirectoryRecord {
  std::string_view name;    // the stored bytes, NUL bytes included
  std::uint16_t flags = 0;  // general purpose bits: 0x0001 encrypted, 0x0008 data descriptor
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  // From the 32-bit fields, or where one is 0xFFFFFFFF from the first ZIP64
  // extra field (0x0001); left at 0xFFFFFFFF when no such field holds the
  // value (the ZIP library then refuses the archive or, in later versions,
  // reports 0xFFFFFFFF as well).
  std::uint64_t size = 0;  // uncompressed
  std::uint64_t compressedSize = 0;
  bool hasUnicodePathField = false;  // extra field 0x7075
};

// An entry as the ZIP library reports it (its stat, names in their raw
// encoding), in types of its own.
struct LibraryEntry {
  std::string_view name;
  std::uint16_t method = 0;
  bool reportsEncryption = false;  // the library names an encryption method
  std::uint32_t crc = 0;
  std::optional<std::uint64_t> size;  // nothing when the library does not report it
  std::optional<std::uint64_t> compressedSize;
};

// True when `record` is the library's `entry`: the same CRC-32, sizes and
// method, and the same name with each stored NUL byte read as a blank. The
// name is not compared when the record has a Unicode-path field (the library
// reports that name instead), nor the method when the record's is WinZip AES
// (99) and the library reports an encryption (it then gives the method inside
// the encryption). A size the library does not report matches nothing.
bool matchesLibraryEntry(const CentralDirectoryRecord& record, const LibraryEntry& entry);

// What is kept of each entry.
struct StoredEntry {
  std::uint32_t crc = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
};

struct CentralDirectory {
  std::vector<StoredEntry> entries;
  // The stored names that the library reports otherwise, by entry: those
  // with a NUL byte or a Unicode-path field. Every other name is stored
  // exactly as the library reports it.
  std::map<std::uint64_t, std::string> otherNames;
};

// Reads `size` bytes at `offset` of the archive into `data`; a read that
// stops short fails with unexpectedEof().
using ReadAt = std::function<Status(std::uint64_t offset, char* data, std::size_t size)>;

// Whether a directory describes the same entries as the ZIP library's: it
// holds `count` records, and `matches` accepts each of them in order.
struct DirectoryCheck {
  std::uint64_t count = 0;
  std::function<bool(std::uint64_t index, const CentralDirectoryRecord& record)> matches;
};

// Tries every end-of-central-directory record in the archive's last 64 KiB,
// in the order the ZIP library does, and returns the first directory that
// parses and that `check` accepts. The library does not say which end record
// it took, and an entry's data-descriptor bit decides whether its stored
// CRC-32 of 0 is checked: so the end records after that one are tried too,
// and when another directory that `check` accepts in full differs from the
// first in any entry's data-descriptor bit, the archive is refused. Fails
// with "zip: not a valid zip file" then, when no directory is accepted, or
// when the directories to try would read more than the archive's size; with
// the error of a failed read. A directory is read only if it fits in the
// archive, each place at most once: a tail full of end records cannot make
// the work grow with their number. Of a directory after the first accepted,
// nothing is kept.
Expected<CentralDirectory> readCentralDirectory(const ReadAt& read, std::uint64_t archiveSize,
                                                const DirectoryCheck& check);

}  // namespace tolvane
