// Unpacks the downloaded archive into the install directory, refusing any
// entry that would land outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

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

// Writes each entry of the ZIP archive at `archivePath` below `destDir`, with
// the top-level "Tolvane/" removed. Entries before a failure stay written.
Status extractZip(std::string_view archivePath, std::string_view destDir,
                  const ExtractionProgress& progress = {});

}  // namespace tolvane
