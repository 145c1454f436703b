// Addresses and redirect targets from the network: parsed or refused without
// a crash, and whatever is accepted can be sent (no blank or control byte in
// the request line or the host) and reads back the same from its own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ascii.h"
#include "url.h"

namespace {

bool hasRawByte(std::string_view text) {
  for (const unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F) return true;
  }
  return false;
}

void check(const tolvane::Url& url, bool dotSegmentsRemoved) {
  if (url.scheme != "http" && url.scheme != "https") std::abort();
  // Non-ASCII host names are WinHTTP's to take or refuse; blanks and
  // control characters are never part of one.
  if (url.host.empty() || tolvane::hasAsciiSpaceOrControl(url.host) || url.port == 0) std::abort();
  if (url.target.empty() || url.target.front() != '/' || hasRawByte(url.target)) std::abort();
  if (dotSegmentsRemoved) {
    const std::string_view path = std::string_view(url.target).substr(0, url.target.find('?'));
    for (std::size_t at = 0; at < path.size();) {
      const std::size_t next = std::min(path.find('/', at + 1), path.size());
      const std::string_view segment = path.substr(at + 1, next - at - 1);
      if (segment == "." || segment == "..") std::abort();
      at = next;
    }
  }
  const tolvane::Expected<tolvane::Url> again = tolvane::parseUrl(url.text());
  if (!again.ok()) std::abort();
  const tolvane::Url& same = again.value();
  if (same.scheme != url.scheme || same.host != url.host || same.port != url.port ||
      same.target != url.target) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tolvane::Expected<tolvane::Url> parsed = tolvane::parseUrl(text);
  if (parsed.ok()) check(parsed.value(), false);

  static const tolvane::Url base =
      tolvane::parseUrl("https://download.tolvane.test/download/a/tolvane-windows-latest.zip?v=1")
          .value();
  const tolvane::Expected<tolvane::Url> resolved = tolvane::resolveUrl(base, text);
  if (resolved.ok()) check(resolved.value(), true);
  return 0;
}
