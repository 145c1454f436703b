#include "archive_file.h"

#include <algorithm>

#include "file_system.h"

namespace tolvane {

Expected<std::unique_ptr<ArchiveFile>> ArchiveFile::open(std::string_view path) {
  Expected<UniqueFile> opened = openForReading(path);
  if (!opened.ok()) return opened.status();
  std::unique_ptr<ArchiveFile> file(new ArchiveFile());
  file->path_ = std::string(path);
  file->handle_ = std::move(opened.value());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file->handle_.get(), &size)) {
    const DWORD error = ::GetLastError();
    return operationError("read", path, error);
  }
  file->size_ = static_cast<std::uint64_t>(size.QuadPart);
  return file;
}

Expected<std::size_t> ArchiveFile::readAt(std::uint64_t offset, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t at = offset + done;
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
    if (got.value() == 0) break;  // the end of the file
    if (direct) done += got.value();
  }
  return done;
}

Expected<std::size_t> ArchiveFile::fillBlock(std::uint64_t at) {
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
      return operationError("read", path_, error);
    }
    filePointer_ = at;
  }
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(handle_.get(), data, want, &got, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) return std::size_t{0};
    return operationError("read", path_, error);
  }
  filePointer_ += got;
  return std::size_t{got};
}

}  // namespace tolvane
