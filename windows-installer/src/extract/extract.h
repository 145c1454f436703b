// The extraction itself, the same wherever it writes: every entry of the
// archive below the install folder with the top-level "Tolvane/" removed,
// each name judged and its place checked before anything is written, the
// data streamed through the CRC-32 and length rules, and the progress
// counted. Entries before a failure stay written; the first failure ends it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "archive_source.h"
#include "extraction_target.h"
#include "status.h"

namespace tolvane {

// How far the extraction has come: files and bytes written, and the totals
// the archive's directory announces for its files.
struct ExtractionCounts {
  std::uint64_t files = 0;
  std::uint64_t totalFiles = 0;
  std::uint64_t bytes = 0;
  std::uint64_t totalBytes = 0;
};

// Called as the data is written, as often as every chunk.
using ExtractionProgress = std::function<void(const ExtractionCounts&)>;

// An entry that passed every rule of the extraction and is about to be
// written, for a caller's own rules on top (the release's).
struct PlannedEntry {
  std::string_view storedName;
  std::string_view target;  // full path, inside the install folder
  std::uint32_t mode = 0;   // entryMode
  bool folder = false;
  std::optional<std::uint64_t> declaredSize;
};

struct ExtractionHooks {
  ExtractionProgress progress;
  // A failure stops the extraction before the entry is written, with that
  // failure.
  std::function<Status(const PlannedEntry&)> beforeEntry;
};

// Extracts the archive read from `archive` into `destDir` on `target`. Fails
// with "非法压缩路径: <stored name>" for an entry that would land outside
// destDir or whose name must never reach the file system, with the ZIP
// texts of zipFailure for a damaged archive, and with the target's own
// errors.
Status extractArchive(ArchiveSource& archive, std::string_view destDir, ExtractionTarget& target,
                      const ExtractionHooks& hooks = {});

}  // namespace tolvane
