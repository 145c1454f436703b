#include "extraction.h"

namespace tolvane {

Status extractZip(std::string_view archivePath, std::string_view destDir) {
  (void)archivePath;
  (void)destDir;
  return Status::failure("extractZip: not built yet");
}

}  // namespace tolvane
