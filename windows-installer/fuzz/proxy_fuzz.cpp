// HTTPS_PROXY and NO_PROXY as users (and mistakes) write them: parsed or
// refused without a crash, a refusal never repeats what the value holds
// beyond a scheme name (it may hold a password), and none of it, not even the
// scheme, when an "@" follows the end of the address (a password with an
// unencoded "/", "?" or "#"); an accepted proxy's address reads back to the
// same host and port.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
