// Any stored entry name, judged as extraction judges it (extractZip in
// extraction.cpp): skipped when nothing is left of it, refused by its text
// (isWritableName) or by its place (isWithin), or else written at a place
// that lies inside the install directory. The place is checked here against
// a model of its own that resolves the name element by element, so that a
// fault in the canonical form cannot hide a fault in the containment test.
//
// Extraction passes both the install directory and the joined path through
// absolutePath, that is GetFullPathNameW and then canonicalPath. The system
// call is left out here: this checks the text steps, for install directories
// already in full form (as defaultInstallDir makes them).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "archive_entry.h"
#include "path.h"

namespace {

struct Root {
  std::string_view volume;  // never climbed above
  std::vector<std::string_view> elements;
};

const Root kRoots[] = {
    {"C:", {"Users", "张三", "AppData", "Local", "Tolvane"}},
    {"D:", {}},
    {"\\\\server\\share", {"Tolvane"}},
};

std::string rootText(const Root& root) {
  std::string text(root.volume);
  text += '\\';
  for (std::size_t i = 0; i < root.elements.size(); ++i) {
    if (i > 0) text += '\\';
    text += root.elements[i];
  }
  return text;
}

// Where Windows puts `name` below `root`: elements split at either slash,
// empty and "." elements dropped, ".." taking back one element but never the
// volume. Returns the elements below the volume.
std::vector<std::string> resolve(const Root& root, std::string_view name) {
  std::vector<std::string> elements(root.elements.begin(), root.elements.end());
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view element = name.substr(start, end - start);
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.emplace_back(element);
    }
    start = end + 1;
  }
  return elements;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const Root& root = kRoots[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kRoots) - 1)];
  const std::string storedName = input.ConsumeRemainingBytesAsString();

  // extractZip's steps, in its order.
  const std::string destDir = rootText(root);
  const std::string name = tolvane::relativeEntryName(storedName);
  if (name.empty()) return 0;                    // skipped
  if (!tolvane::isWritableName(name)) return 0;  // refused by its text
  const std::string target = tolvane::canonicalPath(tolvane::joinPath({destDir, name}));
  const std::string installRoot = tolvane::canonicalPath(destDir);
  const bool written = tolvane::isWithin(target, installRoot);

  // The model: inside means the root's elements come first, on the same volume.
  const std::vector<std::string> place = resolve(root, name);
  bool inside = place.size() >= root.elements.size();
  for (std::size_t i = 0; inside && i < root.elements.size(); ++i) {
    inside = place[i] == root.elements[i];
  }
  if (written != inside) std::abort();  // an escape, or a good entry refused
  if (!written) return 0;

  // The place written is exactly the one the model resolved, in canonical form.
  std::string expected(root.volume);
  expected += '\\';
  for (std::size_t i = 0; i < place.size(); ++i) {
    if (i > 0) expected += '\\';
    expected += place[i];
  }
  if (target != expected) std::abort();
  if (tolvane::canonicalPath(target) != target) std::abort();
  return 0;
}
