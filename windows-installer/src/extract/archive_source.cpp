#include "archive_source.h"

#include <algorithm>

namespace tolvane {

Expected<std::size_t> MemorySource::readAt(std::uint64_t offset, char* data, std::size_t size) {
  if (offset >= bytes_.size()) return std::size_t{0};
  const std::size_t count = std::min<std::uint64_t>(size, bytes_.size() - offset);
  std::copy_n(bytes_.data() + offset, count, data);
  return count;
}

}  // namespace tolvane
