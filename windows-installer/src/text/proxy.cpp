#include "proxy.h"

#include <algorithm>
#include <vector>

#include "ascii.h"

namespace tolvane {
namespace {

std::string normalizedHost(std::string_view host) {
  std::string out = toLowerAscii(host);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool isIpLiteral(std::string_view host) {
  return host.find(':') != std::string_view::npos ||
         host.find_first_not_of("0123456789.") == std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The pieces of `text` between `separator`s, empty ones included.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Labels of ASCII letters, digits and "-" between single dots, with at most
// one dot at the end. An IPv4 address is such a name too.
bool isHostName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  for (std::string_view label : pieces(host, '.')) {
    if (label.empty()) return false;
    for (const char c : label) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!letter && !(c >= '0' && c <= '9') && c != '-') return false;
    }
  }
  return true;
}

// RFC 3986's dec-octet: 0 to 255 without a leading zero.
bool isDecimalOctet(std::string_view text) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0')) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

// How many 16-bit groups `part` of an IPv6 address writes: groups of one to
// four hex digits between single colons, the last one possibly an IPv4
// address standing for two groups where `ipv4Last`; -1 when it is none.
int ipv6Groups(std::string_view part, bool ipv4Last) {
  if (part.empty()) return 0;
  const std::vector<std::string_view> groups = pieces(part, ':');
  int count = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    const std::string_view group = groups[i];
    if (ipv4Last && i + 1 == groups.size() && group.find('.') != std::string_view::npos) {
      const std::vector<std::string_view> octets = pieces(group, '.');
      if (octets.size() != 4) return -1;
      for (std::string_view octet : octets) {
        if (!isDecimalOctet(octet)) return -1;
      }
      count += 2;
      continue;
    }
    if (group.empty() || group.size() > 4) return -1;
    for (const char c : group) {
      if (hexValue(c) < 0) return -1;
    }
    ++count;
  }
  return count;
}

// RFC 3986's IPv6address: eight groups, or fewer with one "::" standing for
// at least one group of zeros. No zone ("%25eth0"): a "%" is no part of a
// proxy host.
bool isIpv6Address(std::string_view text) {
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) return ipv6Groups(text, true) == 8;
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  const int before = ipv6Groups(text.substr(0, gap), false);
  const int after = ipv6Groups(text.substr(gap + 2), true);
  return before >= 0 && after >= 0 && before + after <= 7;
}

// WinHTTP reads its proxy argument as a list ("a;b", "a b", "https=a"), so
// the proxy's host must be nothing but a host name or an IPv6 address in
// brackets, followed by nothing but a port; `host` is what splitHostPort
// took from `address`.
bool isProxyHost(std::string_view address, std::string_view host) {
  if (address.empty() || address.front() != '[') return isHostName(host);
  const std::string_view rest = address.substr(std::min(address.size(), host.size() + 2));
  return isIpv6Address(host) && (rest.empty() || rest.front() == ':');
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool entryMatches(std::string_view entry, const std::string& host, std::uint16_t port) {
  std::string_view entryHost, entryPort;
  splitHostPort(entry, entryHost, entryPort);
  if (!entryPort.empty()) {
    std::uint16_t wanted = 0;
    if (!parsePort(entryPort, wanted) || wanted != port) return false;
  }
  if (entryHost.substr(0, 2) == "*.") entryHost.remove_prefix(1);
  while (!entryHost.empty() && entryHost.front() == '.') entryHost.remove_prefix(1);
  const std::string name = normalizedHost(entryHost);
  if (name.empty()) return false;
  if (host == name) return true;
  // Subdomains of a name, never a suffix of an address ("1.2.3.4" is not in "3.4").
  return !isIpLiteral(host) && host.size() > name.size() &&
         host.compare(host.size() - name.size(), name.size(), name) == 0 &&
         host[host.size() - name.size() - 1] == '.';
}

}  // namespace

std::string ProxyServer::address() const { return hostAndPort(host, port); }

Expected<ProxyServer> parseProxy(std::string_view value) {
  value = trimAsciiSpace(value);
  std::string_view scheme;
  if (const size_t end = value.find("://"); end != std::string_view::npos) {
    // Text that is no scheme name lies inside the user information (a
    // password holding "://"): it is never repeated.
    if (!isSchemeName(value.substr(0, end))) return Status::failure("proxy: invalid address");
    scheme = value.substr(0, end);
    value.remove_prefix(end + 3);
  }
  // An "@" after the address has ended means a "/", "?" or "#" was left
  // unencoded in the password ("ann:12/34@proxy"): read as it stands, the
  // start of the password would become the host and port, go to DNS and
  // reach a failure text. Even the scheme is not named then.
  const size_t addressEnd = value.find_first_of("/?#");
  if (addressEnd != std::string_view::npos &&
      value.find('@', addressEnd) != std::string_view::npos) {
    return Status::failure("proxy: invalid address");
  }
  if (!scheme.empty()) {
    const std::string name = normalizedHost(scheme);
    if (name != "http") return Status::failure("proxy: unsupported scheme \"" + name + "\"");
  }
  value = value.substr(0, addressEnd);
  ProxyServer proxy;
  if (const size_t at = value.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = value.substr(0, at);
    const size_t colon = userInfo.find(':');
    proxy.user = percentDecode(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = percentDecode(userInfo.substr(colon + 1));
    value.remove_prefix(at + 1);
  }
  std::string_view host, port;
  splitHostPort(value, host, port);
  if (!isProxyHost(value, host)) return Status::failure("proxy: invalid address");
  proxy.host = normalizedHost(host);
  if (!port.empty() && !parsePort(port, proxy.port)) return Status::failure("proxy: invalid port");
  return proxy;
}

bool bypassesProxy(std::string_view noProxy, std::string_view host, std::uint16_t port) {
  const std::string name = normalizedHost(host);
  for (std::string_view entry : splitList(noProxy, ',')) {
    entry = trimAsciiSpace(entry);
    if (entry == "*") return true;
    if (!entry.empty() && entryMatches(entry, name, port)) return true;
  }
  return false;
}

Expected<std::optional<ProxyServer>> proxyFor(const Url& url, std::string_view httpsProxy,
                                              std::string_view noProxy) {
  if (!url.secure() || trimAsciiSpace(httpsProxy).empty() ||
      bypassesProxy(noProxy, url.host, url.port)) {
    return std::optional<ProxyServer>();
  }
  Expected<ProxyServer> proxy = parseProxy(httpsProxy);
  if (!proxy.ok()) return proxy.status();
  return std::optional<ProxyServer>(std::move(proxy.value()));
}

bool sameRoute(const Url& a, const std::optional<ProxyServer>& aProxy, const Url& b,
               const std::optional<ProxyServer>& bProxy) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && aProxy == bProxy;
}

}  // namespace tolvane
