// Fetches the application package over HTTPS into the archive file and
// verifies its SHA-256 digest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http_exchange.h"
#include "status.h"

namespace tolvane {

// Called as the body arrives: bytes written so far and, when the server
// announced it, the total.
using DownloadProgress =
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct DownloadRequest {
  std::string url;
  std::string archivePath;
  std::string userAgent;
  std::string expectedDigest;  // SHA-256, 64 hexadecimal digits
  DownloadLimits limits;
  DownloadProgress progress;  // may be empty
};

// One GET of `url`; a 2xx body is streamed into `archivePath` and digested as
// it is written; once the body has ended and the file is closed, the digest
// is compared with `expectedDigest`. The archive file stays on every path.
Status download(const DownloadRequest& request);

}  // namespace tolvane
