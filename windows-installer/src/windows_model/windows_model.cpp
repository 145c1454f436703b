/*
 * Keeps an in-memory tree of volumes, folders and files and answers extraction calls as Windows
 * would, while logging anything aimed outside the install folder. Each path call first goes
 * through place(), which splits a full path into spelled names and folded keys. makeFolders and
 * createFile then walk the tree by key with folderAt and create nodes through addNode. Files
 * opened through File share the model's byte total.
 */
#include "windows_model.h"

#include <algorithm>
#include <optional>

#include "path.h"
#include "windows_names.h"

namespace tolvane {

namespace {

// What Windows answers, as the installer shows system texts (no final dot).
constexpr std::string_view kAccessDenied = "Access is denied";
constexpr std::string_view kAlreadyExists = "Cannot create a file when that file already exists";
constexpr std::string_view kPathNotFound = "The system cannot find the path specified";
constexpr std::string_view kInvalidName =
    "The filename, directory name, or volume label syntax is incorrect";
constexpr std::string_view kDiskFull = "There is not enough space on the disk";

// For example ("mkdir", "C:\a", kPathNotFound) gives "mkdir C:\a: The system cannot find the path
// specified".
Status systemError(std::string_view op, std::string_view path, std::string_view reason) {
  return Status::failure(std::string(op) + " " + std::string(path) + ": " + std::string(reason));
}

}  // namespace

// Children are keyed by folded name, so spellings that differ only in case find the same node,
// while name keeps the first spelling for contents().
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
  // These are parallel: index 0 is the volume, later indexes are the elements, and keys[i] is
  // fold(names[i]).
  std::vector<std::u16string> names;
  std::vector<std::u16string> keys;
  // The path of the first `count` names, for errors.
  std::string text(std::size_t count) const {
    std::string out = toUtf8(names[0]);
    for (std::size_t i = 1; i < count; ++i) out += "\\" + toUtf8(names[i]);
    // text(1) of {C:, Users} gives "C:\", and text(2) gives "C:\Users".
    if (count == 1) out += "\\";
    return out;
  }
};

class WindowsModel::File final : public OutputFile {
 public:
  File(WindowsModel& model, Node& node, std::string_view path)
      : model_(model), node_(node), path_(path) {}

  Status write(std::string_view data) override {
    // Written as a subtraction so nothing wraps: bytes_ only grows after this check, so it never
    // exceeds options_.bytes. With 100 allowed and 90 used, 10 bytes pass and 11 fail with nothing
    // counted.
    if (data.size() > model_.options_.bytes - model_.bytes_) {
      return systemError("write", path_, kDiskFull);
    }
    // Size and the shared total count the data even when it is not kept, so the quota holds with
    // keepContent off.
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
  // A root with no volume falls back to "C:" and, since substr then starts at the end, to no
  // elements.
  const std::u16string wide = toUtf16(root);
  const auto volume = volumeOf(wide);
  rootKeys_.push_back(fold(volume ? volume->first : u"C:"));
  Node* node = (volumes_[rootKeys_[0]] = std::make_unique<Node>()).get();
  node->name = volume ? volume->first : u"C:";
  const std::vector<std::u16string_view> elements =
      splitElements(std::u16string_view(wide).substr(volume ? volume->second : wide.size()));
  // For "C:\Users\maker\AppData\Local\Tolvane", rootKeys_ holds the folded C:, Users, maker,
  // AppData, Local and Tolvane. Nodes are made for all but Tolvane, and they are not counted in
  // nodes_.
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

// The extraction sees only the access-denied error Windows would give, while the reason goes to
// violations_.
Status WindowsModel::refuse(std::string_view op, std::string_view path, std::string_view why) {
  violations_.push_back(std::string(op) + " " + std::string(path) + ": " + std::string(why));
  return systemError(op, path, kAccessDenied);
}

// The size check keeps std::equal within keys, and the root itself counts as inside.
bool WindowsModel::insideRoot(const std::vector<std::u16string>& keys) const {
  return keys.size() >= rootKeys_.size() &&
         std::equal(rootKeys_.begin(), rootKeys_.end(), keys.begin());
}

// A missing volume, or an element rejected by namesAnotherPlace (such as the empty one a trailing
// separator leaves), is a violation. Length and character rules wait for addNode.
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
  if (!insideRoot(place.keys) && folderAt(place.keys, place.keys.size()) == nullptr) {
    return refuse(op, path, "a folder outside the root");
  }
  // From the volume down, existing elements must be folders and missing ones are made in order.
  // "C:\a\b" with a file a fails with kAlreadyExists on "C:\a", and folders made before a failure
  // stay.
  Node* node = folderAt(place.keys, 1);
  if (node == nullptr) return systemError(op, path, kPathNotFound);
  for (std::size_t i = 1; i < place.names.size(); ++i) {
    const auto child = node->children.find(place.keys[i]);
    if (child != node->children.end()) {
      if (!child->second->folder) return systemError(op, place.text(i + 1), kAlreadyExists);
      node = child->second.get();
      continue;
    }
    Expected<Node*> made = addNode(*node, place, i, true, op, place.text(i + 1));
    if (!made.ok()) return made.status();
    node = made.value();
  }
  return Status();
}

WindowsModel::Node* WindowsModel::folderAt(const std::vector<std::u16string>& keys,
                                           std::size_t count) const {
  // A count of 1 gives the volume; a missing element or a file along the way gives nullptr.
  const auto volume = volumes_.find(keys[0]);
  Node* node = volume != volumes_.end() ? volume->second.get() : nullptr;
  for (std::size_t i = 1; i < count && node != nullptr; ++i) {
    const auto child = node->children.find(keys[i]);
    node = child != node->children.end() && child->second->folder ? child->second.get() : nullptr;
  }
  return node;
}

Expected<WindowsModel::Node*> WindowsModel::addNode(Node& folder, const Place& place,
                                                    std::size_t index, bool isFolder,
                                                    std::string_view op, std::string_view path) {
  // The name check comes before the quota, so a refused name reports an invalid name even at the
  // node limit, and only created nodes are counted.
  if (windowsRefusesName(place.names[index])) return systemError(op, path, kInvalidName);
  if (nodes_ >= options_.nodes) return systemError(op, path, kDiskFull);
  ++nodes_;
  auto made = std::make_unique<Node>();
  made->name = place.names[index];
  made->folder = isFolder;
  return (folder.children[place.keys[index]] = std::move(made)).get();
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
  // Unlike makeFolder, this is a violation even when the file already exists.
  if (!insideRoot(place.keys)) return refuse("open", path, "a file outside the root");
  if (place.names.size() < 2) return systemError("open", path, kAccessDenied);  // a volume
  Node* folder = folderAt(place.keys, place.keys.size() - 1);
  if (folder == nullptr) return systemError("open", path, kPathNotFound);
  const auto existing = folder->children.find(place.keys.back());
  Node* node = nullptr;
  if (existing != folder->children.end()) {
    node = existing->second.get();
    // Windows refuses to open a folder as a file, and to replace a read-only file.
    if (node->folder || node->readOnly) return systemError("open", path, kAccessDenied);
    // Reopening truncates: the old bytes go back to the shared total first.
    bytes_ -= node->size;
    node->size = 0;
    node->content.clear();
  } else {
    Expected<Node*> made = addNode(*folder, place, place.names.size() - 1, false, "open", path);
    if (!made.ok()) return made.status();
    node = made.value();
  }
  // The flag is set at open, so this File still writes; only a later createFile of the same path
  // is refused.
  node->readOnly = readOnly;
  return std::unique_ptr<OutputFile>(new File(*this, *node, path));
}

Expected<std::string> WindowsModel::fullPath(std::string_view path) {
  return windowsFullPath(path, currentDirectory_);
}

std::string WindowsModel::belowRoot(std::string_view path) const {
  return path.empty() ? root_ : root_ + "\\" + std::string(path);
}

Status WindowsModel::putFolder(std::string_view path) { return makeFolder(belowRoot(path)); }

Status WindowsModel::putFile(std::string_view path, std::string_view content, bool readOnly) {
  const std::string full = belowRoot(path);
  // Going through makeFolder and createFile means earlier files obey the same quotas, name rules
  // and root checks as extracted ones.
  if (Status status = makeFolder(parentPath(full)); !status.ok()) return status;
  Expected<std::unique_ptr<OutputFile>> file = createFile(full, readOnly);
  if (!file.ok()) return file.status();
  if (Status status = file.value()->write(content); !status.ok()) return status;
  return file.value()->close();
}

std::vector<WindowsModel::Entry> WindowsModel::contents() const {
  std::vector<Entry> out;
  // Folders come before their contents, and siblings come in folded-key order rather than by
  // spelling; the recursive lambda receives itself as self.
  const Node* node = folderAt(rootKeys_, rootKeys_.size());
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
  // Folds the text unit by unit without parsing it, so separators and dots are compared as
  // written.
  return fold(toUtf16(fullPath));
}

}  // namespace tolvane
