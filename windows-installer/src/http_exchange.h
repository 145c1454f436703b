// One HTTPS GET through WinHTTP (loaded from System32), following its chain
// of redirects: a request for each hop, one session (and with it WinHTTP's
// open connections) for the hops that take the same route, the one deadline
// of the whole exchange, the proxy of the environment and its credentials,
// and the failures in the form `Get "<address>": <reason>`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

struct HttpRequest {
  std::string url;
  std::string userAgent;
  DownloadLimits limits;
};

// The answer of the chain's last request, with a 2xx status; its body is
// read within what is left of the deadline. Closes its handles when it goes.
class HttpResponse {
 public:
  struct Exchange;  // the handles and what the status callback learns

  HttpResponse(std::unique_ptr<Exchange> exchange);
  HttpResponse(HttpResponse&&) noexcept;
  ~HttpResponse();

  // The Content-Encoding in lower case; empty when the answer has none.
  std::string contentEncoding() const;

  // The body's length as announced: none without Content-Length, a failure
  // when the header holds no length that fits in 64 bits.
  Expected<std::optional<std::uint64_t>> announcedLength() const;

  // Reads the next piece of the body: its size, 0 at the end of the body
  // (WinHTTP reports a body cut short as an end, too).
  Expected<std::size_t> read(char* buffer, std::size_t size);

  // `Get "<address>": <reason>`.
  Status failure(const std::string& reason) const;

 private:
  std::unique_ptr<Exchange> exchange_;
};

// Sends the GET and follows up to 10 redirects. Any final status outside 2xx
// from the download server fails with "下载返回 HTTP <status>"; a proxy's
// refusal of the tunnel, and everything else that fails before the answer's
// head, in the `Get` form.
Expected<HttpResponse> httpGet(const HttpRequest& request);

}  // namespace tolvane
