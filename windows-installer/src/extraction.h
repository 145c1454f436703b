// Unpacks the downloaded archive into the install directory on disk: the
// extraction core (extract/extract.h) reading the installer's own handle of
// the archive and writing through the Win32 file system.
#pragma once

#include <string_view>

#include "extract.h"
#include "status.h"

namespace tolvane {

// Writes each entry of the ZIP archive at `archivePath` below `destDir`, with
// the top-level "Tolvane/" removed. Entries before a failure stay written.
Status extractZip(std::string_view archivePath, std::string_view destDir,
                  const ExtractionProgress& progress = {});

}  // namespace tolvane
