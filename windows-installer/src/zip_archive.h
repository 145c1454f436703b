// The ZIP library (libzip) reading the installer's own handle of the archive:
// the library never opens the file by its path. Owners for the library's
// handles and errors, and the user-facing texts of what it reports.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"
#include "win32.h"

namespace tolvane {

using UniqueZip = UniqueHandle<zip_t*, ::zip_discard>;
using UniqueZipFile = UniqueHandle<zip_file_t*, ::zip_fclose>;

// Owns a zip_error_t for the calls that report through one.
class ZipError {
 public:
  ZipError() { zip_error_init(&error_); }
  explicit ZipError(int code) { zip_error_init_with_code(&error_, code); }
  ~ZipError() { zip_error_fini(&error_); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;

  zip_error_t* get() { return &error_; }
  int code() const { return zip_error_code_zip(&error_); }

 private:
  zip_error_t error_;
};

// The archive file, opened by the installer and read by the library through
// a source of ours.
class ArchiveFile {
 public:
  // "open <path>: reason" when the file cannot be opened.
  static Expected<std::unique_ptr<ArchiveFile>> open(std::string_view path);

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // Reads exactly `size` bytes at `offset`; unexpectedEof() when the file
  // ends first, "read <path>: reason" when the system fails.
  Status readExactly(std::uint64_t offset, char* data, std::size_t size);

  // The failure for what the library reported as `code` while reading this
  // archive: a failed read keeps the platform's reason.
  Status libraryError(int code) const;

  // A new library source on this file; the file must outlive it.
  zip_source_t* newSource(zip_error_t* error);

 private:
  // The file is read in blocks of this size, in order, with the file pointer
  // moved only where the library jumps: a read at an offset costs some
  // systems (Wine) an extra round trip per call, and the library asks for a
  // few KiB at a time.
  static constexpr std::size_t kReadAhead = 256 * 1024;

  ArchiveFile() = default;
  // Up to `size` bytes at `offset`; fewer only at the end of the file.
  Expected<std::size_t> readAt(std::uint64_t offset, char* data, std::size_t size);
  // Reads the block that starts at `at`: how much it holds, 0 at the end.
  Expected<std::size_t> fillBlock(std::uint64_t at);
  // One read at `at`, moving the file pointer only when it is elsewhere.
  Expected<std::size_t> readSequential(std::uint64_t at, char* data, std::size_t size);
  static zip_int64_t callback(void* state, void* data, zip_uint64_t length,
                              zip_source_cmd_t command);

  std::string path_;
  UniqueFile handle_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;  // where the library reads next
  std::uint64_t filePointer_ = 0;
  std::vector<char> block_;  // the bytes at blockOffset_
  std::uint64_t blockOffset_ = 0;
  ZipError error_;
  DWORD systemError_ = 0;  // why the last read failed, for the platform's text
};

// An archive as the library opened it.
struct ZipArchive {
  std::unique_ptr<ArchiveFile> file;  // released after the library's handle
  UniqueZip zip;

  // The library's own last failure on this archive, as libraryError gives it.
  Status lastError() const;
};

// Opens `path` and has the library read its directory; "open <path>: reason",
// "zip: not a valid zip file" and the like on failure.
Expected<ZipArchive> openZipArchive(std::string_view path);

// The failure, with its user-facing text, for what the library reports as
// `code` (ZIP_ER_*).
Status zipFailure(int code);

}  // namespace tolvane
