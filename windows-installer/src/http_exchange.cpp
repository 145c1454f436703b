#include "http_exchange.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <vector>

#include "ascii.h"
#include "decimal.h"
#include "proxy.h"
#include "proxy_credentials.h"
#include "url.h"
#include "win32.h"
#include "winhttp_api.h"

namespace tolvane {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr int kMaxRedirects = 10;
// How much of a redirect's body, and how long for it, the next hop's use of
// the same connection is worth: such bodies are a line of HTML sent with the
// head, so that they are there as soon as the head is; a new connection
// costs a few round trips.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;
constexpr milliseconds kRedirectBodyWait(250);
// How far past the deadline a read of the body may wait: its limit is what
// was left when it was set, and it is set anew once this much has passed.
constexpr milliseconds kReceiveLimitSlack(1000);
// Not in every SDK's winhttp.h; refused where the system lacks it.
constexpr DWORD kOptionTcpKeepAlive = 152;

// The one limit of the whole exchange. There is no timer: every blocking
// WinHTTP call gets at most what remains as its time-out.
class Deadline {
 public:
  explicit Deadline(milliseconds total) : end_(Clock::now() + total) {}

  // Milliseconds left, capped at `cap`; 0 once the deadline has passed.
  DWORD remaining(milliseconds cap = milliseconds::max()) const {
    const auto left = std::chrono::duration_cast<milliseconds>(end_ - Clock::now());
    if (left.count() <= 0) return 0;
    const auto capped = std::min({left, cap, milliseconds(0x7FFFFFFF)});
    return static_cast<DWORD>(std::max<long long>(capped.count(), 1));
  }

 private:
  Clock::time_point end_;
};

}  // namespace

// One request of the chain; its handles close in reverse order of opening.
struct HttpResponse::Exchange {
  Exchange(WinHttp::Hold library, const HttpRequest& request, const Deadline& deadline)
      : library(std::move(library)),
        api(&this->library->api()),
        userAgent(request.userAgent),
        limits(request.limits),
        deadline(deadline) {}

  WinHttp::Hold library;  // released after the handles below
  const WinHttpApi* api;
  std::string userAgent;
  DownloadLimits limits;
  Deadline deadline;
  std::string address;  // of the request that answered
  UniqueInternet session;
  UniqueInternet connection;
  UniqueInternet request;
  DWORD secureFailure = 0;             // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused certificate
  Clock::time_point receiveLimited{};  // when the body's receive limit was last set
};

namespace {

using Exchange = HttpResponse::Exchange;

// Where one request of the chain goes, and how.
struct Hop {
  Url url;
  std::string address;  // as failures name it
  std::string referer;  // empty: none
  std::optional<ProxyServer> proxy;
};

Status requestError(const std::string& address, const std::string& reason) {
  return Status::failure("Get \"" + address + "\": " + reason);
}

Status requestError(const std::string& address, DWORD code) {
  return requestError(address, winHttpErrorText(code));
}

Status timedOut(const std::string& address) { return requestError(address, ERROR_WINHTTP_TIMEOUT); }

Status proxyRefused(const Hop& hop, DWORD status) {
  return requestError(hop.address,
                      proxyRefusal(*hop.proxy, hostAndPort(hop.url.host, hop.url.port), status));
}

bool isSuccess(DWORD status) { return status >= 200 && status <= 299; }

bool isRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;
  Exchange& exchange = *reinterpret_cast<Exchange*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info != nullptr &&
      length >= sizeof(DWORD)) {
    exchange.secureFailure = *static_cast<const DWORD*>(info);
  }
}

// The precise reason for a refused certificate, where the system told it.
DWORD secureFailureCode(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return ERROR_WINHTTP_SECURE_INVALID_CA;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    return ERROR_WINHTTP_SECURE_CERT_CN_INVALID;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
    return ERROR_WINHTTP_SECURE_CERT_DATE_INVALID;
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return ERROR_WINHTTP_SECURE_CERT_REVOKED;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED)
    return ERROR_WINHTTP_SECURE_CERT_REV_FAILED;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) {
    return ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE;
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return ERROR_WINHTTP_SECURE_INVALID_CERT;
  return ERROR_WINHTTP_SECURE_FAILURE;
}

template <typename T>
bool setOption(const WinHttpApi& api, HINTERNET handle, DWORD option, T value) {
  return api.setOption(handle, option, &value, sizeof value) != FALSE;
}

// Session options that only some systems accept; where refused, the system's
// defaults serve.
void offerProtocols(const WinHttpApi& api, HINTERNET session, const DownloadLimits& limits) {
  if (!setOption<DWORD>(
          api, session, WINHTTP_OPTION_SECURE_PROTOCOLS,
          WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3)) {
    (void)setOption<DWORD>(api, session, WINHTTP_OPTION_SECURE_PROTOCOLS,
                           WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2);
  }
  struct {
    ULONG onoff;
    ULONG keepAliveTime;
    ULONG keepAliveInterval;
  } keepAlive = {1, static_cast<ULONG>(limits.keepAliveInterval.count()),
                 static_cast<ULONG>(limits.keepAliveInterval.count())};
  (void)setOption(api, session, kOptionTcpKeepAlive, keepAlive);
}

Expected<std::optional<ProxyServer>> proxyFromEnvironment(const Url& url) {
  // Windows looks environment names up without regard to case, so the second
  // reading only matters where that is not so.
  auto either = [](const char* upper, const char* lower) {
    std::string value = environmentVariable(upper);
    return value.empty() ? environmentVariable(lower) : value;
  };
  return proxyFor(url, either("HTTPS_PROXY", "https_proxy"), either("NO_PROXY", "no_proxy"));
}

// The proxy decision for `hop`, made anew for each hop of the chain.
Status chooseProxy(Hop& hop) {
  Expected<std::optional<ProxyServer>> proxy = proxyFromEnvironment(hop.url);
  if (!proxy.ok()) return requestError(hop.address, proxy.status().error());
  hop.proxy = std::move(proxy.value());
  return Status();
}

// A session, and its connection handle, for the route of `hop`: WinHTTP keeps
// the connections of a session open for its next requests, so the hops of a
// chain that stay on one route share one.
Status openSession(Exchange& exchange, const Hop& hop) {
  const WinHttpApi& api = *exchange.api;
  const std::optional<ProxyServer>& proxy = hop.proxy;
  const std::wstring userAgent = widen(exchange.userAgent);
  const std::wstring proxyName = proxy ? widen(proxy->address()) : std::wstring();
  exchange.session.reset(api.open(
      userAgent.c_str(), proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
      proxy ? proxyName.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!exchange.session) {
    const DWORD error = ::GetLastError();
    return requestError(hop.address, error);
  }
  offerProtocols(api, exchange.session.get(), exchange.limits);

  exchange.connection.reset(
      api.connect(exchange.session.get(), widen(hop.url.host).c_str(), hop.url.port, 0));
  if (!exchange.connection) {
    const DWORD error = ::GetLastError();
    return requestError(hop.address, error);
  }
  return Status();
}

// The request of `hop` on the session that is open for its route.
Status openRequest(Exchange& exchange, const Hop& hop) {
  const WinHttpApi& api = *exchange.api;
  const Url& url = hop.url;
  const std::string& address = hop.address;
  const std::optional<ProxyServer>& proxy = hop.proxy;
  exchange.secureFailure = 0;
  // The target is already escaped; WinHTTP must send it as it is.
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (url.secure()) flags |= WINHTTP_FLAG_SECURE;
  exchange.request.reset(api.openRequest(exchange.connection.get(), L"GET",
                                         widen(url.target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!exchange.request) {
    const DWORD error = ::GetLastError();
    return requestError(address, error);
  }
  const HINTERNET request = exchange.request.get();

  // Redirects are followed here, so that each hop gets its own proxy choice,
  // Referer and time limit; cookies are not kept between hops; and nothing
  // answers a 401 or 407 on its own (proxy_credentials.h).
  const bool noRedirects = setOption<DWORD>(
      api, request, WINHTTP_OPTION_DISABLE_FEATURE,
      WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION);
  const bool neverRedirect = setOption<DWORD>(api, request, WINHTTP_OPTION_REDIRECT_POLICY,
                                              WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
  if (!noRedirects && !neverRedirect) {
    const DWORD error = ::GetLastError();
    return requestError(address, error);
  }
  (void)setOption<DWORD>(api, request, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL,
                         WINHTTP_PROTOCOL_FLAG_HTTP2);
  // Only for the precise reason of a refused certificate: without it the
  // failure is still reported, less precisely.
  if (setOption<DWORD_PTR>(api, request, WINHTTP_OPTION_CONTEXT_VALUE,
                           reinterpret_cast<DWORD_PTR>(&exchange))) {
    (void)api.setStatusCallback(request, onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
  }

  // The body is decoded here with zlib: WinHTTP's own decompression is
  // missing on older systems and would also announce deflate.
  std::wstring headers = L"Accept-Encoding: gzip";
  // As a header of its own: some WinHTTP builds (Wine's) drop the referrer
  // argument of WinHttpOpenRequest.
  if (!hop.referer.empty()) headers += L"\r\nReferer: " + widen(hop.referer);
  if (!api.addRequestHeaders(request, headers.c_str(), static_cast<DWORD>(-1L),
                             WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    const DWORD error = ::GetLastError();
    return requestError(address, error);
  }
  if (proxy && proxy->user) {
    if (const DWORD error = offerProxyCredentials(api, request, *proxy); error != 0) {
      return requestError(address, error);
    }
  }
  return Status();
}

// `waited`: how long the failed call took; `limit`: the time-out it had.
Status failedSend(const Exchange& exchange, const std::string& address, DWORD error,
                  Clock::duration waited, DWORD limit) {
  const Deadline& deadline = exchange.deadline;
  // Some WinHTTP builds (Wine's) report a handshake that ran out of time as a
  // secure channel failure.
  if (deadline.remaining() == 0 ||
      (error == ERROR_WINHTTP_SECURE_FAILURE && waited >= milliseconds(limit))) {
    return timedOut(address);
  }
  if (error == ERROR_WINHTTP_SECURE_FAILURE && exchange.secureFailure != 0) {
    error = secureFailureCode(exchange.secureFailure);
  }
  return requestError(address, error);
}

DWORD statusCode(const WinHttpApi& api, HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!api.queryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  return status;
}

std::optional<std::string> header(const WinHttpApi& api, HINTERNET request, DWORD query) {
  DWORD size = 0;
  api.queryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                   WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!api.queryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                        WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return narrow(value);
}

// Sends the request and reads the answer's head. A challenge for credentials
// is never answered: one from the proxy fails with the proxy's refusal, as
// does any other refusal of the tunnel; one from inside the tunnel is the
// download server's status.
Status sendRequest(Exchange& exchange, const Hop& hop) {
  const WinHttpApi& api = *exchange.api;
  const std::string& address = hop.address;
  const std::optional<ProxyServer>& proxy = hop.proxy;
  const Deadline& deadline = exchange.deadline;
  const DownloadLimits& limits = exchange.limits;
  const HINTERNET request = exchange.request.get();
  const DWORD connect = deadline.remaining(limits.connect);
  // The TLS handshake happens while sending: its reads get the handshake
  // limit. Some WinHTTP builds (Wine's) give a new connection's socket the
  // response time-out for all its reads, so that one is set here as well.
  const DWORD handshake =
      deadline.remaining(hop.url.secure() ? limits.tlsHandshake : milliseconds::max());
  if (connect == 0) return timedOut(address);
  if (!api.setTimeouts(request, static_cast<int>(connect), static_cast<int>(connect),
                       static_cast<int>(handshake), static_cast<int>(handshake))) {
    const DWORD error = ::GetLastError();
    return requestError(address, error);
  }
  (void)setOption<DWORD>(api, request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, handshake);
  const Clock::time_point sent = Clock::now();
  if (!api.sendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                       0)) {
    const DWORD error = ::GetLastError();
    if (proxy && proxyChallengeAfterFailedSend(api, request)) {
      return proxyRefused(hop, HTTP_STATUS_PROXY_AUTH_REQ);
    }
    return failedSend(exchange, address, error, Clock::now() - sent, handshake);
  }
  const DWORD head = deadline.remaining();
  if (head == 0) return timedOut(address);
  (void)setOption<DWORD>(api, request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, head);
  (void)setOption<DWORD>(api, request, WINHTTP_OPTION_RECEIVE_TIMEOUT, head);
  const Clock::time_point received = Clock::now();
  if (!api.receiveResponse(request, nullptr)) {
    const DWORD error = ::GetLastError();
    return failedSend(exchange, address, error, Clock::now() - received, head);
  }
  // Through a proxy, an answer that holds no server certificate is the
  // proxy's answer to CONNECT: the download server was never reached.
  const DWORD status = statusCode(api, request);
  if (proxy && !isSuccess(status) && !answeredThroughTunnel(api, request)) {
    return proxyRefused(hop, status);
  }
  return Status();
}

// Limits the wait of each receive on `request` from now on. WinHttpSetTimeouts
// applies to an answer already under way on every WinHTTP build; the receive
// option alone may be read only when the next answer starts (Wine's is).
bool limitReceive(const WinHttpApi& api, HINTERNET request, DWORD ms) {
  const int limit = static_cast<int>(ms);
  return api.setTimeouts(request, limit, limit, limit, limit) != FALSE;
}

// Reads what is left of a redirect's body and throws it away, for a next hop
// on the same route: a connection serves the session's next request only
// once the answer on it has been read to its end, and the next hop would
// otherwise pay for a new TCP and TLS handshake. Windows drains a closed
// request's answer on its own, within bounds of its own; Wine's WinHTTP
// closes the connection instead. Here the body is read only within
// kRedirectBodyWait, whatever the server does: each wait for data is limited
// to what is left of it, and a read asks only for what WinHTTP holds. False
// where the body did not end within that: the connection is then not worth
// keeping.
bool drainBody(Exchange& exchange) {
  const WinHttpApi& api = *exchange.api;
  const HINTERNET request = exchange.request.get();
  const Deadline wait(kRedirectBodyWait);
  char buffer[4096];
  for (std::size_t drained = 0; drained <= kRedirectBodyLimit;) {
    const DWORD left = std::min(wait.remaining(), exchange.deadline.remaining());
    if (left == 0 || !limitReceive(api, request, left)) return false;
    DWORD available = 0;
    if (!api.queryDataAvailable(request, &available)) return false;
    // Nothing available is the end of the body, and then the read returns
    // at once: it is where WinHTTP learns that the answer is complete.
    DWORD got = 0;
    const DWORD want = available == 0 ? sizeof buffer : std::min<DWORD>(available, sizeof buffer);
    if (!api.readData(request, buffer, want, &got)) return false;
    if (got == 0) return available == 0;
    drained += got;
  }
  return false;
}

}  // namespace

Expected<HttpResponse> httpGet(const HttpRequest& request) {
  Expected<WinHttp::Hold> library = WinHttp::acquire();
  if (!library.ok()) return library.status();
  const WinHttpApi& api = library.value()->api();
  const Deadline deadline(request.limits.total);
  Expected<Url> parsed = parseUrl(request.url);
  if (!parsed.ok()) return requestError(request.url, parsed.status().error());
  Hop hop{std::move(parsed.value()), request.url, {}, {}};
  if (Status s = chooseProxy(hop); !s.ok()) return s;
  // At a fixed address: it is the status callback's context.
  auto exchange = std::make_unique<HttpResponse::Exchange>(library.value(), request, deadline);
  bool sameSession = false;  // this hop takes the route of the one before
  for (int redirects = 0;;) {
    exchange->request.reset();  // the hop before's, done with
    if (!sameSession) {
      exchange->connection.reset();
      exchange->session.reset();
      if (Status s = openSession(*exchange, hop); !s.ok()) return s;
    }
    if (Status s = openRequest(*exchange, hop); !s.ok()) return s;
    if (Status s = sendRequest(*exchange, hop); !s.ok()) return s;
    const DWORD status = statusCode(api, exchange->request.get());
    if (isRedirect(status)) {
      const std::optional<std::string> location =
          header(api, exchange->request.get(), WINHTTP_QUERY_LOCATION);
      Expected<Url> next = location && !location->empty()
                               ? resolveUrl(hop.url, *location)
                               : Expected<Url>(Status::failure("no Location"));
      if (next.ok()) {
        if (redirects == kMaxRedirects) {
          return requestError(next.value().text(),
                              "stopped after " + std::to_string(kMaxRedirects) + " redirects");
        }
        ++redirects;
        // No Referer leaves an https page for an http one.
        std::string referer =
            hop.url.secure() && !next.value().secure() ? std::string() : hop.url.text();
        Hop nextHop{std::move(next.value()), {}, std::move(referer), {}};
        nextHop.address = nextHop.url.text();
        if (Status s = chooseProxy(nextHop); !s.ok()) return s;
        // Elsewhere, or where its body does not come with it, the connection
        // goes with the request and its session: none is kept open that the
        // chain will not use, and the next hop has a connection of its own.
        sameSession =
            sameRoute(hop.url, hop.proxy, nextHop.url, nextHop.proxy) && drainBody(*exchange);
        hop = std::move(nextHop);
        continue;
      }
    }
    if (!isSuccess(status)) {
      return Status::failure("下载返回 HTTP " + std::to_string(status));
    }
    exchange->address = hop.address;
    return HttpResponse(std::move(exchange));
  }
}

HttpResponse::HttpResponse(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

Status HttpResponse::failure(const std::string& reason) const {
  return requestError(exchange_->address, reason);
}

std::string HttpResponse::contentEncoding() const {
  return toLowerAscii(
      header(*exchange_->api, exchange_->request.get(), WINHTTP_QUERY_CONTENT_ENCODING)
          .value_or(std::string()));
}

Expected<std::optional<std::uint64_t>> HttpResponse::announcedLength() const {
  const std::optional<std::string> text =
      header(*exchange_->api, exchange_->request.get(), WINHTTP_QUERY_CONTENT_LENGTH);
  if (!text) return std::optional<std::uint64_t>();
  const std::optional<std::uint64_t> length = parseDecimal<std::uint64_t>(*text);
  if (!length) return failure("bad Content-Length \"" + *text + "\"");
  return length;
}

Expected<std::size_t> HttpResponse::read(char* buffer, std::size_t size) {
  const WinHttpApi& api = *exchange_->api;
  const HINTERNET request = exchange_->request.get();
  const DWORD left = exchange_->deadline.remaining();
  if (left == 0) return timedOut(exchange_->address);
  // Not before every read: setting the limit costs system calls, and reads
  // come every few kilobytes.
  const Clock::time_point now = Clock::now();
  if (now - exchange_->receiveLimited >= kReceiveLimitSlack) {
    if (!limitReceive(api, request, left)) {
      const DWORD error = ::GetLastError();
      return requestError(exchange_->address, error);
    }
    exchange_->receiveLimited = now;
  }
  // Asking what is available first returns as soon as anything arrives, so
  // that a server trickling its body cannot hold a read past the deadline.
  DWORD available = 0;
  if (!api.queryDataAvailable(request, &available)) {
    const DWORD error = ::GetLastError();
    return requestError(exchange_->address, error);
  }
  if (available == 0) return std::size_t{0};
  const DWORD want =
      static_cast<DWORD>(std::min<std::size_t>({size, available, std::size_t{1} << 30}));
  DWORD got = 0;
  if (!api.readData(request, buffer, want, &got)) {
    const DWORD error = ::GetLastError();
    return requestError(exchange_->address, error);
  }
  return std::size_t{got};
}

}  // namespace tolvane
