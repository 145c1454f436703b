#include "download.h"

#include <windows.h>

#include <vector>

#include "file_system.h"
#include "gzip.h"
#include "http_exchange.h"
#include "sha256.h"
#include "win32.h"

namespace tolvane {
namespace {

// The body is written in pieces of this size: WinHTTP hands out far less per
// read (about 16 KiB under Wine), and a write per read would cost a system
// call per 16 KiB.
constexpr std::size_t kWriteSize = 256 * 1024;

// Streams a 2xx body into the archive file, decoding gzip on the way, and adds
// each piece to `digest` as it is written: the file is never read back.
Status saveBody(HttpResponse& response, const DownloadRequest& download, Sha256& digest) {
  const std::string encoding = response.contentEncoding();
  const bool gzip = encoding == "gzip" || encoding == "x-gzip";
  if (!gzip && !encoding.empty() && encoding != "identity") {
    return response.failure("unsupported Content-Encoding \"" + encoding + "\"");
  }
  const Expected<std::optional<std::uint64_t>> announced = response.announcedLength();
  if (!announced.ok()) return announced.status();
  const std::optional<std::uint64_t> length = announced.value();

  const std::string& path = download.archivePath;
  Expected<UniqueFile> created =
      createFile(path, widen(path), GENERIC_READ | GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
  if (!created.ok()) return created.status();
  const UniqueFile& file = created.value();
  GzipDecoder decoder;
  const GzipDecoder::Sink toFile = [&](std::string_view data) {
    if (Status written = writeAll(file.get(), path, data); !written.ok()) return written;
    return digest.add(data);
  };
  std::vector<char> buffer(kWriteSize);
  std::size_t filled = 0;
  const auto flush = [&]() {
    const std::string_view data(buffer.data(), filled);
    filled = 0;
    const Status written = gzip ? decoder.decode(data, toFile) : toFile(data);
    return written.kind() == ErrorKind::badEncoding ? response.failure(written.error()) : written;
  };
  std::uint64_t received = 0;
  for (;;) {
    const Expected<std::size_t> read =
        response.read(buffer.data() + filled, buffer.size() - filled);
    if (!read.ok()) {
      (void)flush();  // what did arrive stays on disk; the read's failure is the one to tell
      return read.status();
    }
    if (read.value() == 0) break;  // the end of the body, whether or not all of it came
    received += read.value();
    filled += read.value();
    if (filled == buffer.size()) {
      if (Status status = flush(); !status.ok()) return status;
    }
    if (download.progress) download.progress(received, length);
  }
  if (Status status = flush(); !status.ok()) return status;
  if (length && received < *length) {
    return response.failure("the connection closed after " + std::to_string(received) + " of " +
                            std::to_string(*length) + " bytes");
  }
  if (gzip) {
    if (Status status = decoder.finish(); !status.ok()) return response.failure(status.error());
  }
  return Status();
}

}  // namespace

Status download(const DownloadRequest& request) {
  // BCrypt first: WinHTTP's own dependencies may import it, and a loader that
  // resolved them through the program's folder (Wine's does) then finds the
  // System32 copy already in memory rather than one planted beside us.
  // Both are released when the step ends, with what they loaded: the
  // extraction runs without them.
  Expected<Sha256> digest = Sha256::start();
  if (!digest.ok()) return digest.status();
  {
    Expected<HttpResponse> response = httpGet({request.url, request.userAgent, request.limits});
    if (!response.ok()) return response.status();
    if (Status status = saveBody(response.value(), request, digest.value()); !status.ok()) {
      return status;
    }
  }  // the file is closed, then the response, then WinHTTP

  Expected<std::string> actual = digest.value().finish();
  if (!actual.ok()) return actual.status();
  if (!sameDigest(actual.value(), request.expectedDigest)) {
    return Status::failure("安装包校验失败：应为 " + request.expectedDigest + "，实际为 " +
                           actual.value());
  }
  return Status();
}

}  // namespace tolvane
