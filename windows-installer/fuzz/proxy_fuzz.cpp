// HTTPS_PROXY and NO_PROXY as users (and mistakes) write them: parsed or
// refused without a crash, a refusal never repeats what the value holds
// beyond a scheme name (it may hold a password), and none of it, not even the
// scheme, when an "@" follows the end of the address (a password with an
// unencoded "/", "?" or "#"); an accepted proxy's address reads back to the
// same host and port, and its host is a name or an IPv6 address by the
// grammar below; a host placed in a value is accepted exactly when the
// grammar takes it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "ascii.h"
#include "proxy.h"

namespace {

bool isSchemeRefusal(const std::string& text) {
  const std::string prefix = "proxy: unsupported scheme \"";
  if (text.rfind(prefix, 0) != 0 || text.size() < prefix.size() + 1 || text.back() != '"') {
    return false;
  }
  for (std::size_t i = prefix.size(); i + 1 < text.size(); ++i) {
    const char c = text[i];
    const bool schemeChar =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!schemeChar) return false;
  }
  return true;
}

// Whether an "@" follows the first "/", "?" or "#" after "scheme://" (or
// after the start, for a value with no scheme): such a value's password may
// have been cut short, and no part of it may be named.
bool hasAtSignPastTheAddress(std::string_view value) {
  value = tolvane::trimAsciiSpace(value);
  const std::size_t schemeEnd = value.find("://");
  if (schemeEnd != std::string_view::npos && tolvane::isSchemeName(value.substr(0, schemeEnd))) {
    value.remove_prefix(schemeEnd + 3);
  }
  const std::size_t end = value.find_first_of("/?#");
  return end != std::string_view::npos && value.find('@', end) != std::string_view::npos;
}

// The proxy host's grammar, written as regular expressions apart from the
// parser's own rule: a name is labels of ASCII letters, digits and "-"
// between single dots, with at most one dot at the end; an IPv6 address is
// RFC 3986's IPv6address, rule by rule.
const std::regex& nameGrammar() {
  static const std::regex grammar("([A-Za-z0-9-]+\\.)*[A-Za-z0-9-]+\\.?");
  return grammar;
}

const std::regex& ipv6Grammar() {
  static const std::regex grammar = [] {
    const std::string h16 = "[0-9A-Fa-f]{1,4}";
    const std::string decOctet = "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])";
    const std::string ipv4 = decOctet + "\\." + decOctet + "\\." + decOctet + "\\." + decOctet;
    const std::string ls32 = "(" + h16 + ":" + h16 + "|" + ipv4 + ")";
    // [ *n( h16 ":" ) h16 ]
    const auto upTo = [&h16](int n) {
      return "((" + h16 + ":){0," + std::to_string(n) + "}" + h16 + ")?";
    };
    const std::string groups[] = {
        "(" + h16 + ":){6}" + ls32,
        "::(" + h16 + ":){5}" + ls32,
        "(" + h16 + ")?::(" + h16 + ":){4}" + ls32,
        upTo(1) + "::(" + h16 + ":){3}" + ls32,
        upTo(2) + "::(" + h16 + ":){2}" + ls32,
        upTo(3) + "::" + h16 + ":" + ls32,
        upTo(4) + "::" + ls32,
        upTo(5) + "::" + h16,
        upTo(6) + "::",
    };
    std::string any;
    for (const std::string& alternative : groups) {
      any += (any.empty() ? "(" : "|(") + alternative + ")";
    }
    return std::regex(any);
  }();
  return grammar;
}

bool isName(const std::string& host) { return std::regex_match(host, nameGrammar()); }
bool isIpv6Address(const std::string& host) { return std::regex_match(host, ipv6Grammar()); }

// `host` as it appears in a value: a name, or an IPv6 address in brackets.
bool isProxyHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return isIpv6Address(host.substr(1, host.size() - 2));
  }
  return isName(host);
}

// How an accepted `host` reads back: lower case, without brackets or the
// name's closing dot.
std::string normalized(std::string host) {
  if (host.front() == '[') {
    host = host.substr(1, host.size() - 2);
  } else if (host.back() == '.') {
    host.pop_back();
  }
  return tolvane::toLowerAscii(host);
}

// A value with `host` in the host's place; `host` holds nothing that ends
// the user information or the address.
void checkHostInPlace(std::string host) {
  host.erase(std::remove_if(host.begin(), host.end(),
                            [](char c) { return c == '@' || c == '/' || c == '?' || c == '#'; }),
             host.end());
  const tolvane::Expected<tolvane::ProxyServer> proxy =
      tolvane::parseProxy("http://ann:pw@" + host + ":3128");
  if (proxy.ok() != isProxyHost(host)) std::abort();
  if (proxy.ok() && (proxy.value().host != normalized(host) || proxy.value().port != 3128)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string value = input.ConsumeRandomLengthString(256);
  const std::string noProxy = input.ConsumeRandomLengthString(256);
  const std::uint16_t port = input.ConsumeIntegral<std::uint16_t>();
  const std::string host = input.ConsumeRemainingBytesAsString();

  const tolvane::Expected<tolvane::ProxyServer> proxy = tolvane::parseProxy(value);
  if (hasAtSignPastTheAddress(value) &&
      (proxy.ok() || proxy.status().error() != "proxy: invalid address")) {
    std::abort();
  }
  if (proxy.ok()) {
    const tolvane::ProxyServer& server = proxy.value();
    if (server.host.empty() || server.port == 0) std::abort();
    if (!isName(server.host) && !isIpv6Address(server.host)) std::abort();
    const tolvane::Expected<tolvane::ProxyServer> again = tolvane::parseProxy(server.address());
    if (!again.ok() || again.value().host != server.host || again.value().port != server.port) {
      std::abort();
    }
  } else {
    const std::string text = proxy.status().error();
    if (text != "proxy: invalid address" && text != "proxy: invalid port" &&
        !isSchemeRefusal(text)) {
      std::abort();
    }
  }

  checkHostInPlace(host);

  const bool bypassed = tolvane::bypassesProxy(noProxy, host, port);
  if (!tolvane::bypassesProxy("*", host, port)) std::abort();

  tolvane::Url url;
  url.scheme = "https";
  url.host = host;
  url.port = port;
  url.target = "/";
  const auto chosen = tolvane::proxyFor(url, value, noProxy);
  if (chosen.ok() && chosen.value() && bypassed) std::abort();
  return 0;
}
