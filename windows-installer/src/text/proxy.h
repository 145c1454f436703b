// The proxy of a request, from HTTPS_PROXY and NO_PROXY as their users expect;
// the system's own proxy configuration is never consulted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "status.h"
#include "url.h"

namespace tolvane {

struct ProxyServer {
  std::string host;
  std::uint16_t port = 80;
  std::optional<std::string> user;  // with the password, sent only when the proxy asks
  std::string password;

  // "host:port", as WinHTTP takes a named proxy.
  std::string address() const;

  bool operator==(const ProxyServer&) const = default;
};

// Parses a proxy setting: [http://][user[:password]@]host[:port][/...]. User
// and password may be percent-encoded, and must be where they hold "/", "?" or
// "#": a value with an "@" after the first of these (past the "scheme://", if
// any) is refused as "proxy: invalid address". The host is a name of ASCII
// letters, digits, "-" and "." (an IPv4 address is one) or an IPv6 address in
// brackets; any other host ("a;b", "https=a", a blank, "%", non-ASCII) is
// refused as "proxy: invalid address" too. The failure text never repeats the
// value, which may hold a password; it names at most a scheme.
Expected<ProxyServer> parseProxy(std::string_view value);

// True when the NO_PROXY list `noProxy` exempts host:port: comma-separated
// entries, "*" for all, a domain (with or without a leading "." or "*.")
// matching itself and its subdomains, an IP literal matching itself, each
// with an optional ":port".
bool bypassesProxy(std::string_view noProxy, std::string_view host, std::uint16_t port);

// The proxy for `url` given the values of HTTPS_PROXY and NO_PROXY: https
// addresses only, none when unset or exempted.
Expected<std::optional<ProxyServer>> proxyFor(const Url& url, std::string_view httpsProxy,
                                              std::string_view noProxy);

// True when requests to `a` through `aProxy` and to `b` through `bProxy` take
// the same route: the same scheme, host and port, and the same proxy decision
// (direct for both, or the same proxy with the same credentials). Only then
// may the second go out on a connection the first one opened.
bool sameRoute(const Url& a, const std::optional<ProxyServer>& aProxy, const Url& b,
               const std::optional<ProxyServer>& bProxy);

}  // namespace tolvane
