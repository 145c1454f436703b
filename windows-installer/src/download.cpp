#include "download.h"

namespace tolvane {

Status download(const DownloadRequest& request) {
  (void)request;
  return Status::failure("download: not built yet");
}

}  // namespace tolvane
