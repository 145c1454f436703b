// An entry as the ZIP library reports it, in the text library's terms, for
// matchesLibraryEntry: shared by the installer and the release's package
// checker, which must match the directory's records to libzip's entries
// alike. Needs libzip and nothing of Windows.
#pragma once

#include <zip.h>

#include "central_directory.h"

namespace tolvane {

// `stat` as zip_stat_index(..., ZIP_FL_ENC_RAW, ...) filled it; its name must
// outlive the result.
inline LibraryEntry libraryEntryOf(const zip_stat_t& stat) {
  LibraryEntry entry;
  entry.name = stat.name;
  entry.method = stat.comp_method;
  entry.reportsEncryption =
      (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE;
  entry.crc = stat.crc;
  if (stat.valid & ZIP_STAT_SIZE) entry.size = stat.size;
  if (stat.valid & ZIP_STAT_COMP_SIZE) entry.compressedSize = stat.comp_size;
  return entry;
}

}  // namespace tolvane
