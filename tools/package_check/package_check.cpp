// usage: package_check ARCHIVE
//        package_check --address URL
//
// Extracts a package archive as the installer will, with the installer's own
// extraction (the same rules, in the same order, and the same ZIP library),
// into a model of a Windows file system, and refuses it where the installer
// would refuse it or fail on it, and where the release's own rules say no
// although the installer would go on: every entry below "Tolvane/", a
// Tolvane.exe at the top, no symbolic link, names in UTF-8 without a part
// that Windows would shorten, and no two entries that land on the same file
// or folder on Windows. Prints one line of totals and exits 0, or prints why
// not and exits 1 (2 for a usage or read error). Nothing is written
// anywhere.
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
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "archive_entry.h"
#include "ascii.h"
#include "extract.h"
#include "path.h"
#include "status.h"
#include "url.h"
#include "windows_model.h"

namespace tolvane {
namespace {

// A place that stands for any user's install folder: what the extraction
// decides depends on the names only, given a root in full form.
constexpr std::uint32_t kModeSymbolicLink = 0xA000;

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

// The name as bytes a terminal can show: printable ASCII and UTF-8 as they
// are, everything else as \xNN.
std::string shown(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out += static_cast<char>(c);
      continue;
    }
    const std::size_t length = c >= 0xF0 && c < 0xF5   ? 4
                               : c >= 0xE0             ? 3
                               : c >= 0xC2 && c < 0xE0 ? 2
                                                       : 0;
    bool sequence = length > 0 && i + length <= name.size();
    for (std::size_t k = 1; sequence && k < length; ++k) {
      sequence = (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
    }
    if (sequence) {
      out.append(name.substr(i, length));
      i += length - 1;
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    out += escaped;
  }
  return out;
}

std::string quoted(std::string_view storedName) { return "\"" + shown(storedName) + "\""; }

// Strict UTF-8, as the model reads it: no byte it would replace.
bool isUtf8(std::string_view text) { return toUtf8(toUtf16(text)) == text; }

// The release's own rules for one entry that the installer would write.
class ReleaseRules {
 public:
  explicit ReleaseRules(const WindowsModel& model) : model_(model) {}

  Status check(const PlannedEntry& entry) {
    current_ = std::string(entry.storedName);
    if (entry.storedName.substr(0, kPackagePrefix.size()) != kPackagePrefix) {
      return refuse("it lies outside the top folder " + std::string(kPackagePrefix));
    }
    const std::string name = relativeEntryName(entry.storedName);
    if (!isUtf8(name))
      return refuse("its name is not UTF-8 text, as the installer reads every name");
    for (std::string_view element : splitList(name, '\\')) {
      if (!element.empty() && (element.back() == '.' || element.back() == ' ')) {
        return refuse("a part of its name ends in a dot or a blank, which Windows drops");
      }
    }
    if ((entry.mode & kModeTypeMask) == kModeSymbolicLink) {
      return refuse(
          "it is a symbolic link: the installer would write a small file holding the "
          "link's target");
    }
    if (Status status = checkPlace(entry); !status.ok()) return status;
    if (entry.folder) {
      ++folders_;
    } else {
      ++files_;
    }
    return Status();
  }

  // Whether these rules stopped the extraction.
  bool refused() const { return refused_; }
  // The entry the extraction was at when it stopped, if any.
  const std::optional<std::string>& current() const { return current_; }
  std::uint64_t files() const { return files_; }
  std::uint64_t folders() const { return folders_; }

  // Whether a file Tolvane.exe landed at the top, as Windows finds it.
  bool hasApplication() const {
    const auto found =
        landed_.find(model_.identity(std::string(kModelInstallDir) + "\\Tolvane.exe"));
    return found != landed_.end() && !found->second.folder;
  }

 private:
  struct Owner {
    std::string storedName;
    bool folder;
  };

  Status refuse(const std::string& why) {
    refused_ = true;
    return Status::failure("entry " + quoted(*current_) + ": " + why);
  }

  // No two entries on one name: where each entry lands, and the folders each
  // file needs above it, as the file system tells names apart.
  Status checkPlace(const PlannedEntry& entry) {
    const std::u16string place = model_.identity(entry.target);
    const std::string kind = entry.folder ? "a folder" : "a file";
    if (const auto other = landed_.find(place); other != landed_.end()) {
      return clash(
          other->second.storedName,
          "land on the same " + std::string(other->second.folder ? "folder" : "file") +
              " on Windows" +
              (other->second.folder != entry.folder ? " (one as a folder, one as a file)" : ""));
    }
    if (const auto other = needed_.find(place); other != needed_.end() && !entry.folder) {
      return clash(other->second,
                   "land on one name on Windows: the first needs a folder there, "
                   "the second puts a file");
    }
    std::vector<std::u16string> parents;
    for (std::string_view parent = parentPath(entry.target);
         parent.size() > kModelInstallDir.size(); parent = parentPath(parent)) {
      const std::u16string key = model_.identity(parent);
      if (const auto other = landed_.find(key); other != landed_.end() && !other->second.folder) {
        return clash(other->second.storedName,
                     "land on one name on Windows: the first puts a file there, the second needs a "
                     "folder");
      }
      parents.push_back(key);
    }
    landed_.emplace(place, Owner{std::string(entry.storedName), entry.folder});
    for (std::u16string& key : parents) needed_.emplace(std::move(key), entry.storedName);
    return Status();
  }

  Status clash(const std::string& earlier, const std::string& why) {
    refused_ = true;
    return Status::failure("entries " + quoted(earlier) + " and " + quoted(*current_) + " " + why);
  }

  const WindowsModel& model_;
  std::optional<std::string> current_;
  bool refused_ = false;
  std::map<std::u16string, Owner> landed_;
  std::map<std::u16string, std::string> needed_;
  std::uint64_t files_ = 0;
  std::uint64_t folders_ = 0;
};

// The first refusal, or the totals.
Expected<std::string> check(ArchiveSource& source) {
  WindowsModel model(kModelInstallDir, kModelHome, WindowsModel::Options{.keepContent = false});
  ReleaseRules rules(model);
  std::uint64_t bytes = 0;
  const ExtractionHooks hooks{[&bytes](const ExtractionCounts& counts) { bytes = counts.bytes; },
                              [&rules](const PlannedEntry& entry) { return rules.check(entry); }};
  const Status extracted = extractArchive(source, kModelInstallDir, model, hooks);
  if (extracted.kind() == ErrorKind::illegalPath) {
    // "非法压缩路径: <stored name>"
    const std::size_t colon = extracted.error().find(": ");
    return Status::failure(
        "entry " + quoted(std::string_view(extracted.error()).substr(colon + 2)) +
        ": the installer refuses it (" + extracted.error().substr(0, colon) +
        "): it would land outside the install folder, or its name holds a colon, a NUL byte or a "
        "name that Windows keeps for a device (CON, NUL, COM1, ...)");
  }
  if (rules.refused()) return extracted;
  if (!extracted.ok() && !rules.current()) {
    return Status::failure((extracted.kind() == ErrorKind::notZip
                                ? "not a ZIP archive the installer can read: "
                                : "the installer cannot read it: ") +
                           extracted.error());
  }
  if (!extracted.ok()) {
    return Status::failure("entry " + quoted(*rules.current()) +
                           ": the installer cannot unpack it: " + extracted.error());
  }
  if (!model.violations().empty()) {  // the extraction itself went wrong: never a package's fault
    return Status::failure("the extraction did what it must never do: " + model.violations()[0]);
  }
  if (!rules.hasApplication()) {
    return Status::failure("there is no Tolvane.exe in its top folder " +
                           std::string(kPackagePrefix));
  }
  return std::to_string(rules.files()) + " files, " + std::to_string(rules.folders()) +
         " folders, " + std::to_string(bytes) + " bytes";
}

int checkFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "package_check: cannot open %s: %s\n", path, std::strerror(errno));
    return 2;
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  FileSource source(fd, size < 0 ? 0 : static_cast<std::uint64_t>(size));
  const Expected<std::string> result = check(source);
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
