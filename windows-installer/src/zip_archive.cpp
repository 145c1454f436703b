/*
 * Lets libzip read an archive through the installer's own file handle. ArchiveFile::open takes the
 * handle and the file's size. The static callback then answers libzip's source commands, keeping
 * libzip's read position in position_ and serving its reads through readAt. readAt copies from one
 * cached block of kReadAhead bytes, or reads straight into the caller's memory for requests at
 * least that large. readSequential seeks only when the wanted offset differs from where the last
 * read stopped. A failed system read keeps its code in systemError_, so libraryError can give the
 * platform's reason behind libzip's read and seek codes; zipFailure turns the other codes into
 * user-facing texts.
 */
#include "zip_archive.h"

#include <algorithm>

#include "file_system.h"

namespace tolvane {

Expected<std::unique_ptr<ArchiveFile>> ArchiveFile::open(std::string_view path) {
  Expected<UniqueFile> opened = openForReading(path);
  if (!opened.ok()) return opened.status();
  // On any failure below, the unique_ptr destroys the half-built file and the handle moved into
  // it.
  std::unique_ptr<ArchiveFile> file(new ArchiveFile());
  file->path_ = std::string(path);
  file->handle_ = std::move(opened.value());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file->handle_.get(), &size)) {
    const DWORD error = ::GetLastError();
    // A size that cannot be taken is reported as a failed read of the path.
    return operationError("read", path, error);
  }
  file->size_ = static_cast<std::uint64_t>(size.QuadPart);
  return file;
}

Expected<std::size_t> ArchiveFile::readAt(std::uint64_t offset, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t at = offset + done;
    // The bytes at `at` are already in the cached block. Testing at >= blockOffset_ first keeps
    // the subtraction from wrapping, and an empty block never matches.
    if (at >= blockOffset_ && at - blockOffset_ < block_.size()) {
      const std::size_t from = static_cast<std::size_t>(at - blockOffset_);
      const std::size_t count = std::min(size - done, block_.size() - from);
      std::copy_n(block_.data() + from, count, data + done);
      done += count;
      continue;
    }
    // A request as large as a block goes straight to the caller's memory.
    const bool direct = size - done >= kReadAhead;
    Expected<std::size_t> got =
        direct ? readSequential(at, data + done, size - done) : fillBlock(at);
    if (!got.ok()) return got.status();
    // A refill that finds nothing, or a direct read of 0, ends the loop with a short count.
    if (got.value() == 0) break;  // the end of the file
    // A refill adds nothing here: its bytes are counted when the next pass copies them out of the
    // block.
    if (direct) done += got.value();
  }
  return done;
}

Expected<std::size_t> ArchiveFile::fillBlock(std::uint64_t at) {
  // The block is shrunk to what was read and emptied on failure, so it never claims bytes at
  // blockOffset_ that were not read from there.
  block_.resize(kReadAhead);
  Expected<std::size_t> got = readSequential(at, block_.data(), block_.size());
  block_.resize(got.ok() ? got.value() : 0);
  blockOffset_ = at;
  return got;
}

Expected<std::size_t> ArchiveFile::readSequential(std::uint64_t at, char* data, std::size_t size) {
  if (at != filePointer_) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(at);
    if (!::SetFilePointerEx(handle_.get(), to, nullptr, FILE_BEGIN)) {
      const DWORD error = ::GetLastError();
      // Kept so libraryError can give this reason when libzip later reports only its own read or
      // seek code.
      systemError_ = error;
      return operationError("read", path_, error);
    }
    // Recorded so a following read that continues from here skips SetFilePointerEx.
    filePointer_ = at;
  }
  // Capped at 1 GiB so the count fits the DWORD that ReadFile takes; readAt loops for the rest.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(handle_.get(), data, want, &got, nullptr)) {
    const DWORD error = ::GetLastError();
    // The end of the file is a read of 0 bytes, not a failure.
    if (error == ERROR_HANDLE_EOF) return std::size_t{0};
    systemError_ = error;
    return operationError("read", path_, error);
  }
  // Advancing by what was read means the next read at at + got needs no seek.
  filePointer_ += got;
  return std::size_t{got};
}

Status ArchiveFile::readExactly(std::uint64_t offset, char* data, std::size_t size) {
  Expected<std::size_t> got = readAt(offset, data, size);
  if (!got.ok()) return got.status();
  // readAt returns fewer bytes only when the file ended first.
  if (got.value() < size) return unexpectedEof();
  return Status();
}

Status ArchiveFile::libraryError(int code) const {
  // Only read and seek codes, and only after a system read really failed, take the platform's
  // reason; every other code goes through zipFailure.
  if ((code == ZIP_ER_READ || code == ZIP_ER_SEEK) && systemError_ != 0) {
    return operationError("read", path_, systemError_);
  }
  return zipFailure(code);
}

zip_source_t* ArchiveFile::newSource(zip_error_t* error) {
  return zip_source_function_create(callback, this, error);
}

zip_int64_t ArchiveFile::callback(void* state, void* data, zip_uint64_t length,
                                  zip_source_cmd_t command) {
  // state is the ArchiveFile that newSource registered.
  ArchiveFile& file = *static_cast<ArchiveFile*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      // Each open starts again at the beginning of the file.
      file.position_ = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      Expected<std::size_t> read =
          file.readAt(file.position_, static_cast<char*>(data), static_cast<std::size_t>(length));
      if (!read.ok()) {
        // libzip learns only that the read failed; the system's reason stays in systemError_.
        zip_error_set(file.error_.get(), ZIP_ER_READ, 0);
        return -1;
      }
      file.position_ += read.value();
      return static_cast<zip_int64_t>(read.value());
    }
    case ZIP_SOURCE_SEEK: {
      // Computes the target from libzip's arguments against position_ and size_; a negative result
      // means the helper has already set the error.
      const zip_int64_t position = zip_source_seek_compute_offset(file.position_, file.size_, data,
                                                                  length, file.error_.get());
      if (position < 0) return -1;
      file.position_ = static_cast<std::uint64_t>(position);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(file.position_);
    case ZIP_SOURCE_STAT: {
      zip_stat_t* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, file.error_.get());
      if (stat == nullptr) return -1;
      zip_stat_init(stat);
      // Only the size is marked valid, so libzip takes nothing else about the file from here.
      stat->size = file.size_;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(file.error_.get(), data, length);
    case ZIP_SOURCE_SUPPORTS:
      // Each command handled above is advertised; -1 ends the list.
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:  // the file outlives the library's use of it
      return 0;
    default:
      zip_error_set(file.error_.get(), ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

Status ZipArchive::lastError() const {
  return file->libraryError(zip_error_code_zip(zip_get_error(zip.get())));
}

Expected<ZipArchive> openZipArchive(std::string_view path) {
  Expected<std::unique_ptr<ArchiveFile>> file = ArchiveFile::open(path);
  if (!file.ok()) return file.status();
  ZipArchive archive;
  archive.file = std::move(file.value());

  ZipError error;
  zip_source_t* source = archive.file->newSource(error.get());
  if (source == nullptr) return zipFailure(ZIP_ER_MEMORY);
  // On success the zip_t takes over the source.
  archive.zip.reset(zip_open_from_source(source, ZIP_RDONLY, error.get()));
  if (!archive.zip) {
    zip_source_free(source);  // still ours when the open failed
    // A system read that failed while libzip scanned the directory keeps its own reason here.
    return archive.file->libraryError(error.code());
  }
  return archive;
}

// The listed damage codes share notZip(), encryption and a missing password read as unsupported
// compression, and any other code keeps libzip's own message behind "zip: ".
Status zipFailure(int code) {
  switch (code) {
    case ZIP_ER_CRC:
      return Status::failure("zip: checksum error");
    case ZIP_ER_EOF:
      return unexpectedEof();
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
      return Status::failure("zip: unsupported compression algorithm");
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      return notZip();
    default: {
      ZipError error(code);
      return Status::failure(std::string("zip: ") + zip_error_strerror(error.get()));
    }
  }
}

}  // namespace tolvane
