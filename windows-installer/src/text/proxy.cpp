#include "proxy.h"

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
  proxy.host = normalizedHost(host);
  if (proxy.host.empty() || hasAsciiSpaceOrControl(proxy.host) ||
      proxy.host.find_first_of("[]") != std::string::npos) {
    return Status::failure("proxy: invalid address");
  }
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

}  // namespace tolvane
