// The entry names exactly as the archive stores them. The ZIP library turns
// a NUL byte in a name into a blank ("a\0.exe" would be written as "a .exe")
// and substitutes a name from a Unicode-path extra field when one is present;
// the installer must judge the bytes that are really there. This
// reads only the central directory's records, and the caller matches them
// against what the library read, entry by entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "status.h"

namespace tolvane {

struct CentralDirectoryEntry {
  std::string name;         // the stored bytes, NUL bytes included
  std::uint16_t flags = 0;  // general purpose bits: 0x0001 encrypted, 0x0008 data descriptor
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  bool hasUnicodePathField = false;  // extra field 0x7075
};

// Reads `size` bytes at `offset` of the archive into `data`; a read that
// stops short fails with unexpectedEof().
using ReadAt = std::function<Status(std::uint64_t offset, char* data, std::size_t size)>;

// Whether a directory read from the archive describes the same entries as
// the ZIP library's.
using DirectoryCheck = std::function<bool(const std::vector<CentralDirectoryEntry>&)>;

// Tries every end-of-central-directory record in the archive's last 64 KiB,
// in the order the ZIP library does, and returns the first directory that
// parses and that `matches` accepts. Fails with "zip: not a valid zip file"
// when none does, or with the error of a failed read. A directory is read
// only if it fits in the archive, each place at most once, and all the
// directories tried together read no more than the archive's size: a tail
// full of end records cannot make the work grow with their number.
Expected<std::vector<CentralDirectoryEntry>> readCentralDirectory(const ReadAt& read,
                                                                  std::uint64_t archiveSize,
                                                                  const DirectoryCheck& matches);

}  // namespace tolvane
