#include "package_rules.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive_entry.h"
#include "ascii.h"
#include "extract.h"
#include "path.h"
#include "short_names.h"
#include "windows_model.h"
#include "windows_names.h"

namespace tolvane {
namespace {

constexpr std::uint32_t kModeSymbolicLink = 0xA000;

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

// A name too long to read in one line, cut in the middle (at a character's
// start); shorter ones as they are.
std::string abridged(std::string_view storedName) {
  constexpr std::size_t kEnds = 60;
  if (storedName.size() <= 3 * kEnds) return quoted(storedName);
  std::size_t head = kEnds, tail = storedName.size() - kEnds;
  while (head > 0 && (static_cast<unsigned char>(storedName[head]) & 0xC0) == 0x80) --head;
  while (tail < storedName.size() &&
         (static_cast<unsigned char>(storedName[tail]) & 0xC0) == 0x80) {
    ++tail;
  }
  return "\"" + shown(storedName.substr(0, head)) + "…" + shown(storedName.substr(tail)) + "\"";
}

// Strict UTF-8, as the model reads it: no byte it would replace.
bool isUtf8(std::string_view text) { return toUtf8(toUtf16(text)) == text; }

// The longest install folder allowed for, in place of the model's.
std::string longestInstallDir() {
  return "C:\\Users\\" + std::string(kLongestUserName, 'u') + "\\AppData\\Local\\Tolvane";
}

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
    if (Status status = checkLength(entry); !status.ok()) return status;
    // Windows makes a folder that is there already without a word.
    if (repeatsFolder(entry)) return Status();
    if (Status status = checkPlace(entry); !status.ok()) return status;
    if (Status status = checkShortNames(entry); !status.ok()) return status;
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

  // A name in a folder, for the short-name rule, with the entry it first
  // came with.
  struct Named {
    std::string storedName;
    std::u16string name;
  };
  struct ShortNamed : Named {
    NumberedShortName parts;
  };
  struct LongNamed : Named {
    std::vector<ShortNameSource> sources;
  };
  // A folder's names in the form of a short name, and those Windows would
  // give one.
  struct FolderNames {
    std::vector<ShortNamed> numbered;
    std::vector<LongNamed> longNames;
  };

  Status refuse(const std::string& why) {
    refused_ = true;
    return Status::failure("entry " + quoted(*current_) + ": " + why);
  }

  // Past the longest path Windows takes, the installer's folder or file
  // cannot be made ("General failure" under Wine).
  Status checkLength(const PlannedEntry& entry) {
    const std::string longest =
        longestInstallDir() + std::string(entry.target.substr(kModelInstallDir.size()));
    const std::size_t units = systemPathUnits(longest);
    if (units <= kLongestPath) return Status();
    refused_ = true;
    return Status::failure("entry " + abridged(*current_) + ": its full path would be " +
                           std::to_string(units) + " UTF-16 units (\\\\?\\ included) below " +
                           "an install folder such as C:\\Users\\<a user name of " +
                           std::to_string(kLongestUserName) +
                           " units>\\AppData\\Local\\Tolvane, past the " +
                           std::to_string(kLongestPath) + " that Windows takes in a path");
  }

  // The same folder entry again, to the byte.
  bool repeatsFolder(const PlannedEntry& entry) const {
    if (!entry.folder) return false;
    const auto other = landed_.find(model_.identity(entry.target));
    return other != landed_.end() && other->second.folder &&
           other->second.storedName == entry.storedName;
  }

  // No two entries on one name: where each entry lands, and the folders each
  // file needs above it, as the file system tells names apart.
  Status checkPlace(const PlannedEntry& entry) {
    const std::u16string place = model_.identity(entry.target);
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

  // No name that a volume keeping 8.3 short names could take for another
  // name of the same folder, whichever comes first: each element of the
  // entry's path is a name in its folder.
  Status checkShortNames(const PlannedEntry& entry) {
    std::string_view below = entry.target.substr(kModelInstallDir.size());
    std::string folder(kModelInstallDir);
    while (!below.empty()) {
      below.remove_prefix(1);  // the "\"
      const std::size_t end = below.find('\\');
      const std::string_view element = below.substr(0, end);
      const std::u16string folderKey = model_.identity(folder);
      folder += "\\" + std::string(element);
      below = end == std::string_view::npos ? std::string_view() : below.substr(end);
      if (!named_.emplace(model_.identity(folder)).second) continue;  // known already
      const Named name{std::string(entry.storedName), toUtf16(element)};
      FolderNames& names = namesIn_[folderKey];
      if (const auto numbered = numberedShortName(name.name)) {
        for (const LongNamed& other : names.longNames) {
          if (couldBeShort(*numbered, other.sources)) return shortNameClash(other, other, name);
        }
        names.numbered.push_back(ShortNamed{name, *numbered});
      } else if (auto sources = shortNameSources(name.name); !sources.empty()) {
        for (const ShortNamed& other : names.numbered) {
          if (couldBeShort(other.parts, sources)) return shortNameClash(other, name, other);
        }
        names.longNames.push_back(LongNamed{name, std::move(sources)});
      }
    }
    return Status();
  }

  Status shortNameClash(const Named& earlier, const Named& longName, const Named& shortName) {
    return clash(earlier.storedName,
                 "land on one name on Windows: " + quoted(toUtf8(shortName.name)) +
                     " can be the 8.3 short name that Windows gives " +
                     quoted(toUtf8(longName.name)) + " where a volume keeps short names");
  }

  static bool couldBeShort(const NumberedShortName& name,
                           const std::vector<ShortNameSource>& sources) {
    for (const ShortNameSource& source : sources) {
      if (couldBeShortNameOf(name, source)) return true;
    }
    return false;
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
  std::set<std::u16string> named_;
  std::map<std::u16string, FolderNames> namesIn_;  // by folder
  std::uint64_t files_ = 0;
  std::uint64_t folders_ = 0;
};

}  // namespace

Expected<std::string> checkPackage(ArchiveSource& package) {
  WindowsModel model(kModelInstallDir, kModelHome, WindowsModel::Options{.keepContent = false});
  ReleaseRules rules(model);
  std::uint64_t bytes = 0;
  const ExtractionHooks hooks{[&bytes](const ExtractionCounts& counts) { bytes = counts.bytes; },
                              [&rules](const PlannedEntry& entry) { return rules.check(entry); }};
  const Status extracted = extractArchive(package, kModelInstallDir, model, hooks);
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

}  // namespace tolvane
