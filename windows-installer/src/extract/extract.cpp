#include "extract.h"

#include <memory>
#include <string>
#include <unordered_set>

#include "archive_entry.h"
#include "path.h"
#include "zip_reader.h"

namespace tolvane {
namespace {

// Entry data goes to the target in pieces of this size, whatever the
// entry's size.
constexpr std::size_t kCopyChunk = 256 * 1024;

// The folders known to exist below the install directory: each is made once,
// not looked up again for every file it holds.
class Folders {
 public:
  explicit Folders(ExtractionTarget& target) : target_(target) {}

  Status make(std::string_view folder) {
    if (made_.count(std::string(folder)) != 0) return Status();
    if (Status status = target_.makeFolder(folder); !status.ok()) return status;
    made_.emplace(folder);
    return Status();
  }

 private:
  ExtractionTarget& target_;
  std::unordered_set<std::string> made_;
};

// One extraction's state besides its entry and target path.
class Extraction {
 public:
  Extraction(ZipReader& archive, ExtractionTarget& target, const ExtractionHooks& hooks)
      : archive_(archive), target_(target), folders_(target), hooks_(hooks) {}

  Status run(std::string_view destDir) {
    if (hooks_.progress) counts_ = announcedTotals();
    const Expected<std::string> root = target_.fullPath(destDir);
    if (!root.ok()) return root.status();
    if (Status status = folders_.make(root.value()); !status.ok()) return status;
    for (std::uint64_t index = 0; index < archive_.entryCount(); ++index) {
      if (Status status = extractEntry(index, destDir, root.value()); !status.ok()) return status;
    }
    return Status();
  }

 private:
  Status extractEntry(std::uint64_t index, std::string_view destDir, const std::string& root) {
    const std::string_view storedName = archive_.storedName(index);
    const std::string name = relativeEntryName(storedName);
    if (name.empty()) return Status();

    const auto illegal = [storedName] {
      return Status::failure("非法压缩路径: " + std::string(storedName), ErrorKind::illegalPath);
    };
    // Judged on the text itself first: a NUL byte would end the name early
    // once it reached the system.
    if (!isWritableName(name)) return illegal();
    const Expected<std::string> target = target_.fullPath(joinPath({destDir, name}));
    if (!target.ok()) return target.status();
    if (!isWithin(target.value(), root)) return illegal();

    const Expected<std::uint32_t> mode = archive_.mode(index);
    if (!mode.ok()) return mode.status();
    const EntryKind kind = entryKind(mode.value(), storedName);
    if (hooks_.beforeEntry) {
      const PlannedEntry planned{storedName, target.value(), mode.value(), kind.directory,
                                 archive_.declaredSize(index)};
      if (Status status = hooks_.beforeEntry(planned); !status.ok()) return status;
    }
    if (kind.directory) return folders_.make(target.value());
    return extractFile(index, target.value(), kind.readOnly);
  }

  Status extractFile(std::uint64_t index, const std::string& target, bool readOnly) {
    if (Status status = folders_.make(parentPath(target)); !status.ok()) return status;
    Expected<EntryData> data = archive_.openData(index);
    if (!data.ok()) return data.status();
    Expected<std::unique_ptr<OutputFile>> created = target_.createFile(target, readOnly);
    if (!created.ok()) return created.status();
    OutputFile& file = *created.value();
    const Status copied = copy(data.value(), file);
    const Status closed = file.close();
    if (!copied.ok()) return copied;
    if (!closed.ok()) return closed;
    ++counts_.files;
    report();
    return Status();
  }

  Status copy(EntryData& data, OutputFile& file) {
    for (;;) {
      const Expected<std::size_t> got = data.read(buffer_.get(), kCopyChunk);
      if (!got.ok()) return got.status();
      if (got.value() == 0) return Status();
      if (Status status = file.write(std::string_view(buffer_.get(), got.value())); !status.ok()) {
        return status;
      }
      counts_.bytes += got.value();
      report();
    }
  }

  // The files and bytes the directory announces, for the progress line only.
  ExtractionCounts announcedTotals() const {
    ExtractionCounts totals;
    for (std::uint64_t index = 0; index < archive_.entryCount(); ++index) {
      const std::string_view storedName = archive_.storedName(index);
      if (relativeEntryName(storedName).empty()) continue;
      const Expected<std::uint32_t> mode = archive_.mode(index);
      if (!mode.ok() || entryKind(mode.value(), storedName).directory) continue;
      const std::optional<std::uint64_t> size = archive_.declaredSize(index);
      ++totals.totalFiles;
      if (size) totals.totalBytes += *size;
    }
    return totals;
  }

  void report() {
    if (hooks_.progress) hooks_.progress(counts_);
  }

  ZipReader& archive_;
  ExtractionTarget& target_;
  Folders folders_;
  const ExtractionHooks& hooks_;
  // Not cleared first: only what a read filled is ever written.
  std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  ExtractionCounts counts_;
};

}  // namespace

Status extractArchive(ArchiveSource& archive, std::string_view destDir, ExtractionTarget& target,
                      const ExtractionHooks& hooks) {
  Expected<ZipReader> reader = ZipReader::open(archive);
  if (!reader.ok()) return reader.status();
  return Extraction(reader.value(), target, hooks).run(destDir);
}

}  // namespace tolvane
