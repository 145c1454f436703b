// The ZIP library (libzip) reading an archive from an ArchiveSource, with
// the directory's records matched to the library's entries, so that every
// name is the stored bytes (central_directory.h says why). The only place
// that reads entry data: the CRC-32 and length rules of the copy are here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "archive_source.h"
#include "status.h"

namespace tolvane {

class EntryData;

class ZipReader {
 public:
  // Has the library read the archive's directory, and reads the records
  // beside it. "zip: not a valid zip file" for what is no archive or one
  // whose directories do not hold together; a failed read's own text. The
  // source must outlive the reader.
  static Expected<ZipReader> open(ArchiveSource& source);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  std::uint64_t entryCount() const;

  // The entry's name exactly as stored: NUL bytes included, never the name
  // of a Unicode-path extra field.
  std::string_view storedName(std::uint64_t index) const;

  // The entry's Unix-style mode, from its host system and external
  // attributes (entryMode).
  Expected<std::uint32_t> mode(std::uint64_t index) const;

  // The uncompressed size the directory declares, when the library reports
  // one.
  std::optional<std::uint64_t> declaredSize(std::uint64_t index) const;

  // Opens the entry's data: "zip: unsupported compression algorithm" for
  // any method but stored and deflate, and for encrypted data. The data
  // opened before is done with.
  Expected<EntryData> openData(std::uint64_t index);

  struct State;

 private:
  explicit ZipReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One entry's data as it is decompressed; the reader must outlive it, and
// holds one open at a time (its one inflater serves every entry in turn).
class EntryData {
 public:
  EntryData(EntryData&&) noexcept;
  EntryData& operator=(EntryData&&) noexcept;
  ~EntryData();

  // The next piece of the data, at most `capacity` bytes; 0 at its end.
  // Checked as it comes: data past the declared size fails with "zip: not a
  // valid zip file", data that stops short of it with "unexpected EOF", a
  // CRC-32 that differs with "zip: checksum error" once the end is read
  // (where the stored CRC-32 is compared at all: isCrcCompared).
  Expected<std::size_t> read(char* data, std::size_t capacity);

 private:
  friend class ZipReader;
  struct Open;
  explicit EntryData(std::unique_ptr<Open> open);
  std::unique_ptr<Open> open_;
};

// The failure, with its user-facing text, for what the library reports as
// `code` (ZIP_ER_*).
Status zipFailure(int code);

}  // namespace tolvane
