// Unpacks the downloaded archive into the install directory, refusing any
// entry that would land outside it.
#pragma once

#include <string_view>

#include "status.h"

namespace tolvane {

// Writes each entry of the ZIP archive at `archivePath` below `destDir`, with
// the top-level "Tolvane/" removed. Entries before a failure stay written.
Status extractZip(std::string_view archivePath, std::string_view destDir);

}  // namespace tolvane
