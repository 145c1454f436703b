// The downloaded archive as the extraction reads it: the installer's own
// handle of the file (the ZIP library never opens it by its path), read in
// large blocks, in order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive_source.h"
#include "status.h"
#include "win32.h"

namespace tolvane {

class ArchiveFile final : public ArchiveSource {
 public:
  // "open <path>: reason" when the file cannot be opened.
  static Expected<std::unique_ptr<ArchiveFile>> open(std::string_view path);

  std::uint64_t size() const override { return size_; }
  // "read <path>: reason" when the system fails.
  Expected<std::size_t> readAt(std::uint64_t offset, char* data, std::size_t size) override;

 private:
  // The file is read in blocks of this size, in order, with the file pointer
  // moved only where the reader jumps: a read at an offset costs some systems
  // (Wine) an extra round trip per call, and the ZIP library asks for a few
  // KiB at a time.
  static constexpr std::size_t kReadAhead = 256 * 1024;

  ArchiveFile() = default;
  // Reads the block that starts at `at`: how much it holds, 0 at the end.
  Expected<std::size_t> fillBlock(std::uint64_t at);
  // One read at `at`, moving the file pointer only when it is elsewhere.
  Expected<std::size_t> readSequential(std::uint64_t at, char* data, std::size_t size);

  std::string path_;
  UniqueFile handle_;
  std::uint64_t size_ = 0;
  std::uint64_t filePointer_ = 0;
  std::vector<char> block_;  // the bytes at blockOffset_
  std::uint64_t blockOffset_ = 0;
};

}  // namespace tolvane
