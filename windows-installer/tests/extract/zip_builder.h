// Small ZIP archives written by the tests themselves: any name (raw bytes
// included), stored or deflated data, host system and attributes, data
// descriptors, ZIP64 records, and fields that lie about the data.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compressed.h"

namespace tolvane::testing {

inline constexpr std::uint8_t kHostMsdos = 0;
inline constexpr std::uint8_t kHostUnix = 3;
inline constexpr std::uint32_t kDosReadOnly = 0x01;
inline constexpr std::uint32_t kDosDirectory = 0x10;

// External attributes holding a Unix mode, as Unix zip tools write them.
constexpr std::uint32_t unixMode(std::uint32_t mode) { return mode << 16; }

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;  // 0 stored, 8 deflated (the data is compressed here); others as given
  std::uint8_t host = kHostMsdos;
  std::uint32_t attributes = 0;
  std::uint16_t flags = 0;  // stored as given in both headers
  bool descriptor = false;  // a data descriptor after the data (sets flag 0x08)
  std::string extra{};      // extra fields of both headers
  // Fields that lie: stored in both headers instead of the true values.
  std::optional<std::uint32_t> crc{};
  std::optional<std::uint64_t> size{};
  std::optional<std::uint64_t> compressedSize{};
};

struct BuiltZip {
  std::string bytes;
  std::vector<std::size_t> dataOffsets;  // where each entry's (compressed) data starts
};

namespace detail {

inline void put(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

inline std::string deflated(const std::string& data) { return compressed(data, -15); }

}  // namespace detail

// The archive's bytes. With zip64, every size and offset and the end record
// use the ZIP64 forms, however small the archive.
inline BuiltZip buildZip(const std::vector<ZipEntry>& entries, bool zip64 = false) {
  using detail::put;
  BuiltZip built;
  std::string central;
  for (const ZipEntry& e : entries) {
    const std::string data = e.method == 8 ? detail::deflated(e.data) : e.data;
    const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const std::uint64_t size = e.size.value_or(e.data.size());
    const std::uint64_t compressedSize = e.compressedSize.value_or(data.size());
    const std::uint16_t flags = e.flags | (e.descriptor ? 0x08 : 0);
    const std::uint64_t offset = built.bytes.size();
    const std::uint16_t needed = zip64 ? 45 : 20;
    std::string localExtra = e.extra, centralExtra = e.extra;
    if (zip64) {
      std::string field;
      put(field, 0x0001, 2);
      put(field, 16, 2);
      put(field, size, 8);
      put(field, compressedSize, 8);
      localExtra = field + e.extra;
      std::string full;
      put(full, 0x0001, 2);
      put(full, 24, 2);
      put(full, size, 8);
      put(full, compressedSize, 8);
      put(full, offset, 8);
      centralExtra = full + e.extra;
    }
    const std::uint64_t small = zip64 ? 0xFFFFFFFF : 0;
    std::string& out = built.bytes;
    put(out, 0x04034b50, 4);
    put(out, needed, 2);
    put(out, flags, 2);
    put(out, e.method, 2);
    put(out, 0, 4);  // time and date
    put(out, crc, 4);
    put(out, zip64 ? small : compressedSize, 4);
    put(out, zip64 ? small : size, 4);
    put(out, e.name.size(), 2);
    put(out, localExtra.size(), 2);
    out += e.name + localExtra;
    built.dataOffsets.push_back(out.size());
    out += data;
    if (e.descriptor) {
      put(out, 0x08074b50, 4);
      put(out, crc, 4);
      put(out, compressedSize, zip64 ? 8 : 4);
      put(out, size, zip64 ? 8 : 4);
    }
    put(central, 0x02014b50, 4);
    put(central, std::uint16_t{e.host} << 8 | 20, 2);
    put(central, needed, 2);
    put(central, flags, 2);
    put(central, e.method, 2);
    put(central, 0, 4);
    put(central, crc, 4);
    put(central, zip64 ? small : compressedSize, 4);
    put(central, zip64 ? small : size, 4);
    put(central, e.name.size(), 2);
    put(central, centralExtra.size(), 2);
    put(central, 0, 2);  // comment
    put(central, 0, 2);  // disk
    put(central, 0, 2);  // internal attributes
    put(central, e.attributes, 4);
    put(central, zip64 ? small : offset, 4);
    central += e.name + centralExtra;
  }
  std::string& out = built.bytes;
  const std::uint64_t directoryOffset = out.size();
  out += central;
  if (zip64) {
    const std::uint64_t zip64End = out.size();
    put(out, 0x06064b50, 4);
    put(out, 44, 8);
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 8);
    put(out, entries.size(), 8);
    put(out, entries.size(), 8);
    put(out, central.size(), 8);
    put(out, directoryOffset, 8);
    put(out, 0x07064b50, 4);
    put(out, 0, 4);
    put(out, zip64End, 8);
    put(out, 1, 4);
  }
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, zip64 ? 0xFFFF : entries.size(), 2);
  put(out, zip64 ? 0xFFFF : entries.size(), 2);
  put(out, zip64 ? 0xFFFFFFFF : central.size(), 4);
  put(out, zip64 ? 0xFFFFFFFF : directoryOffset, 4);
  put(out, 0, 2);
  return built;
}

inline std::string makeZip(const std::vector<ZipEntry>& entries, bool zip64 = false) {
  return buildZip(entries, zip64).bytes;
}

}  // namespace tolvane::testing
