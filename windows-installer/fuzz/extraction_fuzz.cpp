// Any bytes, taken as the downloaded archive and extracted end to end as the
// installer extracts them (libzip included, compiled with the sanitizers and
// the fuzzer's coverage), into the model of a Windows file system. Beside
// no crash, leak or sanitizer report:
// - nothing is asked outside the install folder, nor any device name or
//   stream, by the model's own bookkeeping of path elements;
// - no file holds more bytes than the entry that wrote it last declares;
// - the same input extracted into another model leaves the same state and
//   the same outcome;
// - an extraction that succeeded without read-only files, repeated over
//   itself (a reinstallation), succeeds and changes nothing.
// The model's disk holds little: a bomb is cut short as on a full disk, so
// that every input stays quick.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "extract.h"
#include "windows_model.h"

namespace {

using tolvane::WindowsModel;

constexpr std::string_view kRoot = "C:\\Users\\maker\\AppData\\Local\\Tolvane";
constexpr std::string_view kHome = "C:\\Users\\maker";
const WindowsModel::Options kDisk{.bytes = 64 << 10, .nodes = 256};

struct Run {
  tolvane::Status status;
  std::vector<WindowsModel::Entry> state;
};

// Extracts into `model` and checks what must hold of any one extraction.
Run extract(std::string_view archive, WindowsModel& model) {
  std::map<std::u16string, std::uint64_t> declared;  // by place, of the last entry there
  tolvane::ExtractionHooks hooks;
  hooks.beforeEntry = [&](const tolvane::PlannedEntry& entry) {
    if (!entry.folder) declared[model.identity(entry.target)] = entry.declaredSize.value_or(~0ull);
    return tolvane::Status();
  };
  tolvane::MemorySource source(archive);
  Run run{tolvane::extractArchive(source, kRoot, model, hooks), model.contents()};
  if (!model.violations().empty()) std::abort();
  for (const WindowsModel::Entry& entry : run.state) {
    if (entry.folder) continue;
    const auto found = declared.find(model.identity(std::string(kRoot) + "\\" + entry.path));
    if (found == declared.end() || entry.content.size() > found->second) std::abort();
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  WindowsModel first(kRoot, kHome, kDisk);
  const Run once = extract(archive, first);
  WindowsModel second(kRoot, kHome, kDisk);
  const Run again = extract(archive, second);
  if (again.state != once.state || again.status.error() != once.status.error()) std::abort();

  bool readOnly = false;
  for (const WindowsModel::Entry& entry : once.state) readOnly |= entry.readOnly;
  if (once.status.ok() && !readOnly) {
    const Run over = extract(archive, first);
    if (!over.status.ok() || over.state != once.state) std::abort();
  }
  return 0;
}
