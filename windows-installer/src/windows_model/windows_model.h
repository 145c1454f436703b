// A Windows file system in memory, below one install folder: the target the
// native tests, the fuzzer and the release's package checker extract into,
// with the installer's own extraction in front of it.
//
// It checks the extraction rather than trusting it. Names are compared as
// NTFS compares them: one UTF-16 unit at a time through an upcase table, no
// normalisation. A name is never both a file and a folder; an element longer
// than 255 UTF-16 units, or holding a character Windows refuses in names,
// fails as it would on Windows. Full paths are formed as GetFullPathNameW
// forms them, trailing dots and blanks included. And by its own bookkeeping
// of path elements, never by the extraction's containment test, it records
// as a violation anything that Windows would take for another place than a
// file below the install folder: a node created or changed outside it, a
// device name, a colon (an alternate data stream), a "." or ".." element, a
// path that is not full.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "extraction_target.h"
#include "status.h"
#include "windows_names.h"

namespace tolvane {

// A user's install folder and home folder, for what extracts with no user
// behind it (the release's checker, the fuzzer): what the extraction decides
// depends on the names alone, given an install folder in full form.
inline constexpr std::string_view kModelInstallDir = "C:\\Users\\maker\\AppData\\Local\\Tolvane";
inline constexpr std::string_view kModelHome = "C:\\Users\\maker";

class WindowsModel final : public ExtractionTarget {
 public:
  struct Options {
    // All files' data together; a write beyond it fails as on a full disk.
    std::uint64_t bytes = std::numeric_limits<std::uint64_t>::max();
    // Files and folders created; beyond it, creation fails as on a full disk.
    std::uint64_t nodes = std::numeric_limits<std::uint64_t>::max();
    // Whether files keep their data (contents() shows it) or only count it.
    bool keepContent = true;
  };

  // `root` is the install folder and `currentDirectory` completes relative
  // paths, both absolute drive paths ("C:\Users\maker\AppData\Local\Tolvane").
  // The root's parents exist; the root itself does not yet.
  WindowsModel(std::string_view root, std::string_view currentDirectory, Options options);
  WindowsModel(std::string_view root, std::string_view currentDirectory)
      : WindowsModel(root, currentDirectory, Options()) {}
  ~WindowsModel() override;
  WindowsModel(const WindowsModel&) = delete;
  WindowsModel& operator=(const WindowsModel&) = delete;

  Expected<std::string> fullPath(std::string_view path) override;
  Status makeFolder(std::string_view path) override;
  Expected<std::unique_ptr<OutputFile>> createFile(std::string_view path, bool readOnly) override;

  // A file or folder that was there before an extraction (an earlier
  // installation's); `path` is relative to the root, with "\" between its
  // elements, and its folders are made as needed.
  Status putFolder(std::string_view path);
  Status putFile(std::string_view path, std::string_view content, bool readOnly = false);

  // What no extraction may ever do, one line each.
  const std::vector<std::string>& violations() const { return violations_; }

  // A node at or below the root: its path relative to the root (empty for the
  // root itself) with each element spelled as when it was made.
  struct Entry {
    std::string path;
    bool folder = false;
    bool readOnly = false;
    std::string content;
    bool operator==(const Entry&) const = default;
  };
  // The root and everything below it, each folder before what it holds;
  // nothing when the root does not exist.
  std::vector<Entry> contents() const;

  // The place a full path names on this file system: its elements folded as
  // NTFS compares them, so that two paths name the same node exactly when
  // their identities are equal.
  std::u16string identity(std::string_view fullPath) const;

  struct Node;
  class File;

 private:
  struct Place;
  Expected<Place> place(std::string_view path, std::string_view op);
  Status refuse(std::string_view op, std::string_view path, std::string_view why);
  Status makeFolders(const Place& place, std::string_view path, std::string_view op);
  bool insideRoot(const std::vector<std::u16string>& keys) const;
  // The folder the first `count` keys name; nothing where there is none.
  Node* folderAt(const std::vector<std::u16string>& keys, std::size_t count) const;
  // Makes the node place.names[index] in `folder`, as Windows would.
  Expected<Node*> addNode(Node& folder, const Place& place, std::size_t index, bool isFolder,
                          std::string_view op, std::string_view path);
  std::string belowRoot(std::string_view path) const;

  std::string root_;
  std::string currentDirectory_;
  std::vector<std::u16string> rootKeys_;  // volume first
  Options options_;
  std::uint64_t bytes_ = 0;
  std::uint64_t nodes_ = 0;
  std::map<std::u16string, std::unique_ptr<Node>> volumes_;
  std::vector<std::string> violations_;
};

}  // namespace tolvane
