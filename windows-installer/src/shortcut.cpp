#include "shortcut.h"

namespace tolvane {

Status createDesktopShortcut(std::string_view targetPath, std::string_view workingDir) {
  (void)targetPath;
  (void)workingDir;
  return Status();
}

}  // namespace tolvane
