#include "windows_model.h"

#include <algorithm>
#include <array>
#include <optional>

#include "path.h"
#include "upcase_table.h"

namespace tolvane {

char16_t upcase(char16_t unit) {
  static const std::array<char16_t, 0x10000> table = [] {
    std::array<char16_t, 0x10000> folded{};
    for (std::size_t unit = 0; unit < folded.size(); ++unit) {
      folded[unit] = static_cast<char16_t>(unit);
    }
    for (std::size_t run = 0; run < kUpcaseRunCount; ++run) {
      const UpcaseRun& r = kUpcaseRuns[run];
      for (std::uint32_t unit = r.first; unit <= r.last; unit += r.step) {
        folded[unit] = static_cast<char16_t>(static_cast<std::int32_t>(unit) + r.delta);
      }
    }
    return folded;
  }();
  return table[unit];
}

std::u16string toUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t at = 0;
  while (at < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[at]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++at;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t point = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, point = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;   // no overlong form
      if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, point = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      out.push_back(u'\uFFFD');
      ++at;
      continue;
    }
    std::size_t valid = 1;
    for (; valid < length && at + valid < utf8.size(); ++valid) {
      const auto next = static_cast<unsigned char>(utf8[at + valid]);
      if (next < (valid == 1 ? low : 0x80) || next > (valid == 1 ? high : 0xBF)) break;
      point = point << 6 | (next & 0x3F);
    }
    at += valid;
    if (valid < length) {
      out.push_back(u'\uFFFD');  // one for the longest start of a sequence
    } else if (point >= 0x10000) {
      point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
  }
  return out;
}

std::string toUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t at = 0; at < utf16.size(); ++at) {
    std::uint32_t point = utf16[at];
    if (point >= 0xD800 && point < 0xDC00 && at + 1 < utf16.size() && utf16[at + 1] >= 0xDC00 &&
        utf16[at + 1] < 0xE000) {
      point = 0x10000 + ((point - 0xD800) << 10) + (utf16[++at] - 0xDC00);
    } else if (point >= 0xD800 && point < 0xE000) {
      point = 0xFFFD;
    }
    if (point < 0x80) {
      out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | point >> 6));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | point >> 12));
      out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | point >> 18));
      out.push_back(static_cast<char>(0x80 | (point >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
  }
  return out;
}

namespace {

// What Windows answers, as the installer shows system texts (no final dot).
constexpr std::string_view kAccessDenied = "Access is denied";
constexpr std::string_view kAlreadyExists = "Cannot create a file when that file already exists";
constexpr std::string_view kPathNotFound = "The system cannot find the path specified";
constexpr std::string_view kInvalidName =
    "The filename, directory name, or volume label syntax is incorrect";
constexpr std::string_view kDiskFull = "There is not enough space on the disk";

// NTFS keeps at most this many UTF-16 units in one name.
constexpr std::size_t kLongestName = 255;

Status systemError(std::string_view op, std::string_view path, std::string_view reason) {
  return Status::failure(std::string(op) + " " + std::string(path) + ": " + std::string(reason));
}

std::u16string fold(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& unit : folded) unit = upcase(unit);
  return folded;
}

bool isSeparator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

bool isAsciiLetter(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z');
}

// A name Windows takes for a device in any folder, with any extension: the
// part before the first dot, trailing blanks dropped, is CON, PRN, AUX, NUL,
// COM0-9 or LPT0-9 (the digits one to three also as superscripts), CONIN$
// or CONOUT$, in any case.
bool namesDevice(std::u16string_view name) {
  std::u16string base(name.substr(0, name.find(u'.')));
  while (!base.empty() && base.back() == u' ') base.pop_back();
  base = fold(base);
  for (std::u16string_view device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"}) {
    if (base == device) return true;
  }
  if (base.size() != 4 || (base.compare(0, 3, u"COM") != 0 && base.compare(0, 3, u"LPT") != 0)) {
    return false;
  }
  const char16_t digit = base[3];
  return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
         digit == u'\u00B3';
}

// Why Windows refuses to create a file or folder of this name, if it does.
std::optional<std::string_view> refusedName(std::u16string_view name) {
  if (name.size() > kLongestName) return kInvalidName;
  for (char16_t unit : name) {
    if (unit < 0x20 || std::u16string_view(u"<>\"|?*").find(unit) != std::u16string_view::npos) {
      return kInvalidName;
    }
  }
  return std::nullopt;
}

// Why an element may never reach the file system at all: it would name
// another place than a file or folder of that name.
std::optional<std::string_view> namesAnotherPlace(std::u16string_view name) {
  if (name.empty()) return "an empty element";
  if (name == u"." || name == u"..") return "a relative element";
  if (name.find(u'\0') != std::u16string_view::npos) return "a NUL character";
  if (name.find(u':') != std::u16string_view::npos) return "a colon (a drive or a data stream)";
  if (name.find(u'/') != std::u16string_view::npos) return "a \"/\" inside an element";
  if (namesDevice(name)) return "a device name";
  return std::nullopt;
}

// A full path's volume ("C:" or "\\server\share") and the length it takes,
// separator included; nothing for any other path.
std::optional<std::pair<std::u16string, std::size_t>> volumeOf(std::u16string_view path) {
  if (path.size() >= 3 && isAsciiLetter(path[0]) && path[1] == u':' && path[2] == u'\\') {
    return std::pair{std::u16string(path.substr(0, 2)), std::size_t{3}};
  }
  if (path.size() < 5 || path[0] != u'\\' || path[1] != u'\\' || path[2] == u'?' ||
      path[2] == u'.') {
    return std::nullopt;
  }
  const std::size_t server = path.find(u'\\', 2);
  if (server == std::u16string_view::npos || server == 2) return std::nullopt;
  std::size_t share = path.find(u'\\', server + 1);
  if (share == server + 1) return std::nullopt;
  if (share == std::u16string_view::npos) share = path.size();
  return std::pair{std::u16string(path.substr(0, share)), std::min(share + 1, path.size())};
}

std::vector<std::u16string_view> splitElements(std::u16string_view rest) {
  std::vector<std::u16string_view> elements;
  if (rest.empty()) return elements;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = rest.find(u'\\', start);
    elements.push_back(rest.substr(start, end - start));
    if (end == std::u16string_view::npos) return elements;
    start = end + 1;
  }
}

}  // namespace

struct WindowsModel::Node {
  std::u16string name;  // as spelled when made
  bool folder = true;
  bool readOnly = false;
  std::string content;
  std::uint64_t size = 0;                                    // of the data written, kept or not
  std::map<std::u16string, std::unique_ptr<Node>> children;  // by folded name
};

// A path taken apart: its volume, then each element as spelled and folded.
struct WindowsModel::Place {
  std::vector<std::u16string> names;
  std::vector<std::u16string> keys;
  // The path of the first `count` names, for errors.
  std::string text(std::size_t count) const {
    std::string out = toUtf8(names[0]);
    for (std::size_t i = 1; i < count; ++i) out += "\\" + toUtf8(names[i]);
    if (count == 1) out += "\\";
    return out;
  }
};

class WindowsModel::File final : public OutputFile {
 public:
  File(WindowsModel& model, Node& node, std::string_view path)
      : model_(model), node_(node), path_(path) {}

  Status write(std::string_view data) override {
    if (data.size() > model_.options_.bytes - model_.bytes_) {
      return systemError("write", path_, kDiskFull);
    }
    if (model_.options_.keepContent) node_.content.append(data);
    node_.size += data.size();
    model_.bytes_ += data.size();
    return Status();
  }

  Status close() override { return Status(); }

 private:
  WindowsModel& model_;
  Node& node_;
  std::string path_;
};

WindowsModel::WindowsModel(std::string_view root, std::string_view currentDirectory,
                           Options options)
    : root_(root), currentDirectory_(currentDirectory), options_(options) {
  const std::u16string wide = toUtf16(root);
  const auto volume = volumeOf(wide);
  rootKeys_.push_back(fold(volume ? volume->first : u"C:"));
  Node* node = (volumes_[rootKeys_[0]] = std::make_unique<Node>()).get();
  node->name = volume ? volume->first : u"C:";
  const std::vector<std::u16string_view> elements =
      splitElements(std::u16string_view(wide).substr(volume ? volume->second : wide.size()));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    rootKeys_.push_back(fold(elements[i]));
    if (i + 1 == elements.size()) break;  // the root itself is made by the extraction
    auto& child = node->children[rootKeys_.back()];
    child = std::make_unique<Node>();
    child->name = std::u16string(elements[i]);
    node = child.get();
  }
}

WindowsModel::~WindowsModel() = default;

Status WindowsModel::refuse(std::string_view op, std::string_view path, std::string_view why) {
  violations_.push_back(std::string(op) + " " + std::string(path) + ": " + std::string(why));
  return systemError(op, path, kAccessDenied);
}

bool WindowsModel::insideRoot(const std::vector<std::u16string>& keys) const {
  return keys.size() >= rootKeys_.size() &&
         std::equal(rootKeys_.begin(), rootKeys_.end(), keys.begin());
}

Expected<WindowsModel::Place> WindowsModel::place(std::string_view path, std::string_view op) {
  const std::u16string wide = toUtf16(path);
  const auto volume = volumeOf(wide);
  if (!volume) return refuse(op, path, "not a full path");
  Place place;
  place.names.push_back(volume->first);
  place.keys.push_back(fold(volume->first));
  for (std::u16string_view element :
       splitElements(std::u16string_view(wide).substr(volume->second))) {
    if (const auto why = namesAnotherPlace(element)) return refuse(op, path, *why);
    place.names.emplace_back(element);
    place.keys.push_back(fold(element));
  }
  return place;
}

Status WindowsModel::makeFolders(const Place& place, std::string_view path, std::string_view op) {
  // Asking for a folder outside the root is a violation unless it is there
  // already: then nothing changes.
  if (!insideRoot(place.keys) && !findFolder(place)) {
    return refuse(op, path, "a folder outside the root");
  }
  const auto volume = volumes_.find(place.keys[0]);
  if (volume == volumes_.end()) return systemError(op, path, kPathNotFound);
  Node* node = volume->second.get();
  for (std::size_t i = 1; i < place.names.size(); ++i) {
    const auto child = node->children.find(place.keys[i]);
    if (child != node->children.end()) {
      if (!child->second->folder) return systemError(op, place.text(i + 1), kAlreadyExists);
      node = child->second.get();
      continue;
    }
    if (const auto why = refusedName(place.names[i]))
      return systemError(op, place.text(i + 1), *why);
    if (nodes_ >= options_.nodes) return systemError(op, place.text(i + 1), kDiskFull);
    ++nodes_;
    auto made = std::make_unique<Node>();
    made->name = place.names[i];
    node = (node->children[place.keys[i]] = std::move(made)).get();
  }
  return Status();
}

const WindowsModel::Node* WindowsModel::findFolder(const Place& place) const {
  const auto volume = volumes_.find(place.keys[0]);
  const Node* node = volume != volumes_.end() ? volume->second.get() : nullptr;
  for (std::size_t i = 1; i < place.keys.size() && node != nullptr; ++i) {
    const auto child = node->children.find(place.keys[i]);
    node = child != node->children.end() && child->second->folder ? child->second.get() : nullptr;
  }
  return node;
}

Status WindowsModel::makeFolder(std::string_view path) {
  Expected<Place> parsed = place(path, "mkdir");
  if (!parsed.ok()) return parsed.status();
  return makeFolders(parsed.value(), path, "mkdir");
}

Expected<std::unique_ptr<OutputFile>> WindowsModel::createFile(std::string_view path,
                                                               bool readOnly) {
  Expected<Place> parsed = place(path, "open");
  if (!parsed.ok()) return parsed.status();
  const Place& place = parsed.value();
  if (!insideRoot(place.keys)) return refuse("open", path, "a file outside the root");
  if (place.names.size() < 2) return systemError("open", path, kAccessDenied);  // a volume
  const auto volume = volumes_.find(place.keys[0]);
  if (volume == volumes_.end()) return systemError("open", path, kPathNotFound);
  Node* folder = volume->second.get();
  for (std::size_t i = 1; i + 1 < place.names.size(); ++i) {
    const auto child = folder->children.find(place.keys[i]);
    if (child == folder->children.end() || !child->second->folder) {
      return systemError("open", path, kPathNotFound);
    }
    folder = child->second.get();
  }
  const auto existing = folder->children.find(place.keys.back());
  Node* node = nullptr;
  if (existing != folder->children.end()) {
    node = existing->second.get();
    // Windows refuses to open a folder as a file, and to replace a read-only file.
    if (node->folder || node->readOnly) return systemError("open", path, kAccessDenied);
    bytes_ -= node->size;
    node->size = 0;
    node->content.clear();
  } else {
    if (const auto why = refusedName(place.names.back())) return systemError("open", path, *why);
    if (nodes_ >= options_.nodes) return systemError("open", path, kDiskFull);
    ++nodes_;
    auto made = std::make_unique<Node>();
    made->name = place.names.back();
    made->folder = false;
    node = (folder->children[place.keys.back()] = std::move(made)).get();
  }
  node->readOnly = readOnly;
  return std::unique_ptr<OutputFile>(new File(*this, *node, path));
}

Expected<std::string> WindowsModel::fullPath(std::string_view path) {
  // As the system reads the text: invalid UTF-8 already replaced.
  const std::u16string wide = toUtf16(path);
  std::u16string_view rest = wide;
  if (rest.size() >= 4 && rest[0] == u'\\' && rest[1] == u'\\' && rest[2] == u'?' &&
      rest[3] == u'\\') {
    return canonicalPath(toUtf8(wide));  // a literal name is taken as it is
  }
  std::u16string prefix;
  std::vector<std::u16string> elements;
  const std::u16string current = toUtf16(currentDirectory_);
  const auto currentVolume = volumeOf(current);
  const auto inherit = [&] {  // the current directory's volume and elements
    prefix = currentVolume->first;
    for (std::u16string_view e :
         splitElements(std::u16string_view(current).substr(currentVolume->second))) {
      elements.emplace_back(e);
    }
  };
  if (rest.size() >= 2 && isSeparator(rest[0]) && isSeparator(rest[1])) {
    // A share "\\server\share" or a device "\\.\name": the first two
    // elements are the prefix, which ".." never removes.
    std::size_t at = 2;
    for (int part = 0; part < 2 && at <= rest.size(); ++part) {
      std::size_t end = at;
      while (end < rest.size() && !isSeparator(rest[end])) ++end;
      prefix += u'\\';
      prefix.append(rest.substr(at, end - at));
      at = end + 1;
    }
    prefix.insert(0, u"\\");
    rest = rest.substr(std::min(at, rest.size()));
  } else if (rest.size() >= 2 && isAsciiLetter(rest[0]) && rest[1] == u':') {
    const bool currentDrive =
        currentVolume && fold(rest.substr(0, 2)) == fold(currentVolume->first);
    if (rest.size() >= 3 && isSeparator(rest[2])) {
      prefix = rest.substr(0, 2);
    } else if (currentDrive) {
      inherit();
    } else {
      prefix = rest.substr(0, 2);
    }
    rest = rest.substr(2);
  } else if (!rest.empty() && isSeparator(rest[0])) {
    prefix = currentVolume ? currentVolume->first : u"C:";
  } else if (currentVolume) {
    inherit();
  }
  const bool endsWithSeparator = !rest.empty() && isSeparator(rest.back());
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    std::u16string element(rest.substr(start, end - start));
    const bool last = end >= rest.size();
    start = end + 1;
    if (element.empty() || element == u".") continue;
    if (element == u"..") {
      if (!elements.empty()) elements.pop_back();
      continue;
    }
    // An element followed by a separator loses one trailing dot.
    if (!last && element.back() == u'.') element.pop_back();
    elements.push_back(std::move(element));
  }
  std::u16string full = prefix + u"\\";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) full += u'\\';
    full += elements[i];
  }
  if (endsWithSeparator && !elements.empty()) {
    full += u'\\';
  } else {
    // The last element loses every trailing dot and blank.
    while (full.size() > prefix.size() + 1 && (full.back() == u'.' || full.back() == u' ')) {
      full.pop_back();
    }
  }
  return canonicalPath(toUtf8(full));
}

std::string WindowsModel::belowRoot(std::string_view path) const {
  return path.empty() ? root_ : root_ + "\\" + std::string(path);
}

Status WindowsModel::putFolder(std::string_view path) { return makeFolder(belowRoot(path)); }

Status WindowsModel::putFile(std::string_view path, std::string_view content, bool readOnly) {
  const std::string full = belowRoot(path);
  if (Status status = makeFolder(parentPath(full)); !status.ok()) return status;
  Expected<std::unique_ptr<OutputFile>> file = createFile(full, readOnly);
  if (!file.ok()) return file.status();
  if (Status status = file.value()->write(content); !status.ok()) return status;
  return file.value()->close();
}

std::vector<WindowsModel::Entry> WindowsModel::contents() const {
  std::vector<Entry> out;
  const auto volume = volumes_.find(rootKeys_[0]);
  const Node* node = volume->second.get();
  for (std::size_t i = 1; i < rootKeys_.size() && node != nullptr; ++i) {
    const auto child = node->children.find(rootKeys_[i]);
    node = child != node->children.end() ? child->second.get() : nullptr;
  }
  if (node == nullptr) return out;
  const auto visit = [&out](const auto& self, const Node& at, const std::string& path) -> void {
    out.push_back(Entry{path, at.folder, at.readOnly, at.content});
    for (const auto& [key, child] : at.children) {
      self(self, *child, path.empty() ? toUtf8(child->name) : path + "\\" + toUtf8(child->name));
    }
  };
  visit(visit, *node, "");
  return out;
}

std::u16string WindowsModel::identity(std::string_view fullPath) const {
  return fold(toUtf16(fullPath));
}

}  // namespace tolvane
