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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "extract.h"
#include "windows_model.h"

namespace {

using tolvane::kModelHome;
using tolvane::kModelInstallDir;
using tolvane::WindowsModel;

const WindowsModel::Options kDisk{.bytes = 64 << 10, .nodes = 256};

struct Run {
  tolvane::Status status;
  std::vector<WindowsModel::Entry> state;
};

// The model, noting for each file the size that the entry which last
// created it declares.
class Recorder final : public tolvane::ExtractionTarget {
 public:
  explicit Recorder(WindowsModel& model) : model_(model) {}

  tolvane::Expected<std::string> fullPath(std::string_view path) override {
    return model_.fullPath(path);
  }
  tolvane::Status makeFolder(std::string_view path) override { return model_.makeFolder(path); }
  tolvane::Expected<std::unique_ptr<tolvane::OutputFile>> createFile(std::string_view path,
                                                                     bool readOnly) override {
    auto created = model_.createFile(path, readOnly);
    if (created.ok()) declared_[model_.identity(path)] = next_;
    return created;
  }

  void expect(std::uint64_t size) { next_ = size; }
  // Whether every file holds at most what its entry declares.
  bool holdsNoMoreThanDeclared(const std::vector<WindowsModel::Entry>& state) const {
    for (const WindowsModel::Entry& entry : state) {
      if (entry.folder) continue;
      const auto found =
          declared_.find(model_.identity(std::string(kModelInstallDir) + "\\" + entry.path));
      if (found == declared_.end() || entry.content.size() > found->second) return false;
    }
    return true;
  }

 private:
  WindowsModel& model_;
  std::map<std::u16string, std::uint64_t> declared_;
  std::uint64_t next_ = 0;
};

// Extracts into `model` and checks what must hold of any one extraction.
Run extract(std::string_view archive, WindowsModel& model) {
  Recorder recorder(model);
  tolvane::ExtractionHooks hooks;
  hooks.beforeEntry = [&recorder](const tolvane::PlannedEntry& entry) {
    recorder.expect(entry.declaredSize.value_or(~0ull));
    return tolvane::Status();
  };
  tolvane::MemorySource source(archive);
  Run run{tolvane::extractArchive(source, kModelInstallDir, recorder, hooks), model.contents()};
  if (!model.violations().empty() || !recorder.holdsNoMoreThanDeclared(run.state)) std::abort();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  WindowsModel first(kModelInstallDir, kModelHome, kDisk);
  const Run once = extract(archive, first);
  WindowsModel second(kModelInstallDir, kModelHome, kDisk);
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
