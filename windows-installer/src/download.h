// Fetches the application package over HTTPS into the archive file and
// verifies its SHA-256 digest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "status.h"

namespace tolvane {

struct DownloadLimits {
  std::chrono::milliseconds total = std::chrono::minutes(20);  // the whole exchange, body included
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  std::chrono::milliseconds tlsHandshake = std::chrono::seconds(10);
  std::chrono::milliseconds keepAliveInterval = std::chrono::seconds(30);
};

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

// One GET of `url`; a 2xx body is streamed into `archivePath`, which is then
// verified against `expectedDigest`. The archive file stays on every path.
Status download(const DownloadRequest& request);

}  // namespace tolvane
