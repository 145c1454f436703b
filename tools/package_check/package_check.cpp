// usage: package_check ARCHIVE
//        package_check --address URL
//
// Extracts a package archive as the installer will, with the installer's own
// extraction (the same rules, in the same order, and the same ZIP library),
// into a model of a Windows file system, and refuses it where the installer
// would refuse it or fail on it, and where the release's own rules say no
// although the installer would go on (rules/package_rules.h). Prints one
// line of totals and exits 0, or prints why not and exits 1 (2 for a usage or
// read error). Nothing is written anywhere.
//
// With --address, reads URL with the installer's own address parser, so that
// the release never pins an installer to an address the installer refuses:
// prints its host, port and request target (one a line) and exits 0, or the
// parser's reason and exits 1.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "archive_source.h"
#include "package_rules.h"
#include "status.h"
#include "url.h"

namespace tolvane {
namespace {

// The package file, read where the extraction asks.
class FileSource final : public ArchiveSource {
 public:
  explicit FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }
  Expected<std::size_t> readAt(std::uint64_t offset, char* data, std::size_t size) override {
    for (;;) {
      const ssize_t got = ::pread(fd_, data, size, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return Status::failure(std::string("read: ") + std::strerror(errno));
    }
  }

 private:
  int fd_;
  std::uint64_t size_;
};

int checkFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "package_check: cannot open %s: %s\n", path, std::strerror(errno));
    return 2;
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  FileSource source(fd, size < 0 ? 0 : static_cast<std::uint64_t>(size));
  const Expected<std::string> result = checkPackage(source);
  std::printf("%s\n", result.ok() ? result.value().c_str() : result.status().error().c_str());
  return result.ok() ? 0 : 1;
}

int checkAddress(const char* text) {
  const Expected<Url> url = parseUrl(text);
  if (!url.ok()) {
    std::printf("%s\n", url.status().error().c_str());
    return 1;
  }
  std::printf("%s\n%u\n%s\n", url.value().host.c_str(), unsigned{url.value().port},
              url.value().target.c_str());
  return 0;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--address") return tolvane::checkAddress(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: package_check ARCHIVE\n       package_check --address URL\n");
    return 2;
  }
  return tolvane::checkFile(argv[1]);
}
