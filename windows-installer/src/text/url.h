// Web addresses as the download uses them: parsed from the build setting or a
// redirect's Location, and written back for the request line and the Referer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "status.h"

namespace tolvane {

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 literal without its brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, never empty, as sent in the request line

  bool secure() const { return scheme == "https"; }
  // Host and port as they appear in an address ("[::1]:8443").
  std::string authority() const;
  // The whole address, without user information or fragment, the port only
  // when it is not the scheme's default.
  std::string text() const;
};

// Parses an absolute http or https address. User information and fragment are
// dropped; spaces, control characters and non-ASCII bytes in the path and
// query are percent-encoded. The failure text is the reason alone.
Expected<Url> parseUrl(std::string_view text);

// Resolves `reference` (a Location header) against `base` as browsers do:
// absolute, scheme-relative, absolute-path and relative-path references, with
// "." and ".." segments removed.
Expected<Url> resolveUrl(const Url& base, std::string_view reference);

// Splits "host", "host:port", "[v6]" or "[v6]:port"; port is empty when absent.
// A bare IPv6 literal (two or more colons, no brackets) is all host.
void splitHostPort(std::string_view text, std::string_view& host, std::string_view& port);

// "host:port", with an IPv6 literal in brackets ("[::1]:8443").
std::string hostAndPort(std::string_view host, std::uint16_t port);

// True for a scheme name: a letter, then letters, digits, "+", "-" or ".".
bool isSchemeName(std::string_view text);

// Parses a decimal port 1..65535.
bool parsePort(std::string_view text, std::uint16_t& port);

}  // namespace tolvane
