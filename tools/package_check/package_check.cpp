// usage: package_check ARCHIVE
//
// Reads a package archive as the installer will read it, with the
// installer's own rules from the text library and the same ZIP library, and
// refuses it where the installer would refuse it or fail on it, and where the
// release's own rules say no although the installer would go on. Prints one
// line of totals and exits 0, or prints why not and exits 1 (2 for a usage
// or read error). Nothing is written anywhere.
//
// Linux only: the release runs on Linux and publishes for Windows, so the
// file-system call the installer makes between the join and the containment
// test (GetFullPathNameW) is not available. What it changes, elements that
// end in a dot or a blank, is refused by the release's rules before it could
// matter.
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_entry.h"
#include "ascii.h"
#include "central_directory.h"
#include "library_entry.h"
#include "path.h"
#include "status.h"

namespace tolvane {
namespace {

// A place that stands for any user's install directory: what the containment
// test decides depends on the name only, given a root in full form.
constexpr std::string_view kInstallDir = "C:\\Users\\maker\\AppData\\Local\\Tolvane";
constexpr std::uint32_t kModeSymbolicLink = 0xA000;

struct ZipCloser {
  void operator()(zip_t* zip) const { zip_discard(zip); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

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
    std::size_t length = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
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

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t point;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c < 0xE0) {
      length = 2, point = c & 0x1F;
    } else if (c >= 0xE0 && c < 0xF0) {
      length = 3, point = c & 0x0F;
    } else if (c >= 0xF0 && c < 0xF5) {
      length = 4, point = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3F);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point < 0xE000)) {
      return false;
    }
    i += length;
  }
  return true;
}

// The release's rules for a name the installer would write as it is: what
// Windows cannot create, or creates under another name. Nothing when none
// applies.
std::optional<std::string> windowsNameProblem(std::string_view relativeName) {
  for (char c : relativeName) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
      return "its name holds a character that Windows does not allow in file names";
    }
  }
  for (std::string_view element : splitList(relativeName, '\\')) {
    if (!element.empty() && (element.back() == '.' || element.back() == ' ')) {
      return "a part of its name ends in a dot or a blank, which Windows drops";
    }
  }
  return std::nullopt;
}

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t bytes = 0;
  bool hasApplication = false;  // Tolvane.exe at the top, as Windows would find it
};

class Checker {
 public:
  Checker(zip_t* zip, std::ifstream& file, std::uint64_t size)
      : zip_(zip), file_(file), size_(size) {}

  // The first refusal, or nothing.
  std::optional<std::string> run() {
    if (Status s = readDirectory(); !s.ok()) return "the installer cannot read it: " + s.error();
    const std::string root(kInstallDir);
    for (zip_uint64_t index = 0; index < directory_.entries.size(); ++index) {
      if (std::optional<std::string> problem = checkEntry(index, root)) {
        return "entry \"" + shown(storedName(index)) + "\": " + *problem;
      }
    }
    if (!totals_.hasApplication) return "there is no Tolvane.exe in its top folder Tolvane/";
    return std::nullopt;
  }

  const Totals& totals() const { return totals_; }

 private:
  Status readDirectory() {
    const ReadAt read = [this](std::uint64_t offset, char* data, std::size_t size) {
      file_.clear();
      file_.seekg(static_cast<std::streamoff>(offset));
      file_.read(data, static_cast<std::streamsize>(size));
      return static_cast<std::size_t>(file_.gcount()) == size ? Status() : unexpectedEof();
    };
    const DirectoryCheck check{static_cast<std::uint64_t>(zip_get_num_entries(zip_, 0)),
                               [this](std::uint64_t index, const CentralDirectoryRecord& record) {
                                 return sameEntry(index, record);
                               }};
    Expected<CentralDirectory> directory = readCentralDirectory(read, size_, check);
    if (!directory.ok()) return directory.status();
    directory_ = std::move(directory.value());
    return Status();
  }

  // The record is the library's entry, as the installer matches them.
  bool sameEntry(zip_uint64_t index, const CentralDirectoryRecord& record) const {
    zip_stat_t stat;
    if (zip_stat_index(zip_, index, ZIP_FL_ENC_RAW, &stat) != 0 || stat.name == nullptr) {
      return false;
    }
    return matchesLibraryEntry(record, libraryEntryOf(stat));
  }

  std::string_view storedName(zip_uint64_t index) const {
    const auto other = directory_.otherNames.find(index);
    if (other != directory_.otherNames.end()) return other->second;
    const char* name = zip_get_name(zip_, index, ZIP_FL_ENC_RAW);
    return name != nullptr ? name : std::string_view();
  }

  // The entry as extractZip judges it, in its order, then the release's own
  // rules for it.
  std::optional<std::string> checkEntry(zip_uint64_t index, const std::string& root) {
    const std::string_view stored = storedName(index);
    const std::string name = relativeEntryName(stored);
    if (stored.substr(0, kPackagePrefix.size()) != kPackagePrefix) {
      return std::string("it lies outside the top folder ") + std::string(kPackagePrefix);
    }
    if (name.empty()) return std::nullopt;
    if (!isWritableName(name)) {
      return "the installer refuses it: its name holds a colon, a NUL byte or a name that Windows "
             "keeps for a device (CON, NUL, COM1, ...)";
    }
    if (!isWithin(joinPath({root, name}), root)) {
      return "the installer refuses it: it would land outside the install folder";
    }
    if (!isUtf8(name)) return "its name is not UTF-8 text, as the installer reads every name";
    if (std::optional<std::string> problem = windowsNameProblem(name)) return problem;

    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip_, index, 0, &host, &attributes) != 0) {
      return std::string("the installer cannot read it: ") + zip_strerror(zip_);
    }
    const std::uint32_t mode = entryMode(host, attributes);
    if ((mode & kModeTypeMask) == kModeSymbolicLink) {
      return "it is a symbolic link: the installer would write a small file holding the link's "
             "target";
    }
    if (entryKind(mode, stored).directory) {
      ++totals_.folders;
      return std::nullopt;
    }
    if (std::optional<std::string> problem = readData(index)) return problem;
    ++totals_.files;
    if (equalsIgnoringAsciiCase(name, "Tolvane.exe")) totals_.hasApplication = true;
    return std::nullopt;
  }

  // Reads the entry's data through to its end, with the checks the
  // installer's copy makes (its length against the stored size, the CRC-32
  // where it is compared).
  std::optional<std::string> readData(zip_uint64_t index) {
    const StoredEntry& entry = directory_.entries[index];
    const std::string cannot = "the installer cannot unpack it: ";
    if (!isSupportedEntry(entry.method, entry.flags)) {
      return cannot + "zip: unsupported compression algorithm";
    }
    zip_stat_t stat;
    if (zip_stat_index(zip_, index, ZIP_FL_ENC_RAW, &stat) != 0) return cannot + zip_strerror(zip_);
    const ZipFile data(zip_fopen_index(zip_, index, 0));
    if (!data) return cannot + zip_strerror(zip_);
    const std::uint64_t expected = (stat.valid & ZIP_STAT_SIZE) ? stat.size : UINT64_MAX;
    std::vector<char> buffer(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      const zip_int64_t got = zip_fread(data.get(), buffer.data(), buffer.size());
      if (got < 0) {
        const int code = zip_error_code_zip(zip_file_get_error(data.get()));
        if ((code == ZIP_ER_CRC || code == ZIP_ER_INCONS) && total < expected) {
          return cannot + "unexpected EOF";
        }
        if (code == ZIP_ER_CRC && !isCrcCompared(entry.crc, entry.flags)) break;
        return cannot +
               (code == ZIP_ER_CRC ? "zip: checksum error" : zip_file_strerror(data.get()));
      }
      if (got == 0) break;
      total += static_cast<std::uint64_t>(got);
      if (total > expected) return cannot + "zip: not a valid zip file";
    }
    if (total < expected) return cannot + "unexpected EOF";
    totals_.bytes += total;
    return std::nullopt;
  }

  zip_t* zip_;
  std::ifstream& file_;
  std::uint64_t size_;
  CentralDirectory directory_;
  Totals totals_;
};

int check(const char* path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) {
    std::fprintf(stderr, "package_check: cannot open %s\n", path);
    return 2;
  }
  const auto size = static_cast<std::uint64_t>(file.tellg());
  int error = 0;
  const Zip zip(zip_open(path, ZIP_RDONLY, &error));
  if (!zip) {
    zip_error_t reason;
    zip_error_init_with_code(&reason, error);
    std::printf("not a ZIP archive the installer can read: %s\n", zip_error_strerror(&reason));
    zip_error_fini(&reason);
    return 1;
  }
  Checker checker(zip.get(), file, size);
  if (std::optional<std::string> problem = checker.run()) {
    std::printf("%s\n", problem->c_str());
    return 1;
  }
  const Totals& totals = checker.totals();
  std::printf("%llu files, %llu folders, %llu bytes\n",
              static_cast<unsigned long long>(totals.files),
              static_cast<unsigned long long>(totals.folders),
              static_cast<unsigned long long>(totals.bytes));
  return 0;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: package_check ARCHIVE\n");
    return 2;
  }
  return tolvane::check(argv[1]);
}
