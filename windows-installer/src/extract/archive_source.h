// Where the extraction reads the archive from: the installer's own file
// handle, or bytes in memory for the tests, the fuzzer and the release's
// package checker. The ZIP library reads through this and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "status.h"

namespace tolvane {

class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;

  virtual std::uint64_t size() const = 0;

  // Up to `size` bytes at `offset` into `data`; fewer only at the end of the
  // archive. A failure keeps the system's own text ("read <path>: reason"),
  // which the extraction reports as it is.
  virtual Expected<std::size_t> readAt(std::uint64_t offset, char* data, std::size_t size) = 0;
};

// An archive held in memory; the bytes must outlive the source.
class MemorySource final : public ArchiveSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}

  std::uint64_t size() const override { return bytes_.size(); }
  Expected<std::size_t> readAt(std::uint64_t offset, char* data, std::size_t size) override;

 private:
  std::string_view bytes_;
};

}  // namespace tolvane
