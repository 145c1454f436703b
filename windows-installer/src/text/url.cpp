/*
 * Parses and resolves http and https addresses in two stages: split breaks a text into scheme,
 * authority, path and query (the fragment is dropped), and fromParts checks scheme and host,
 * applies the default port and percent-escapes path and query into the request target. parseUrl is
 * split followed by fromParts. resolveUrl splits the reference, fills its absent components from
 * the base Url, removes dot segments and ends in the same fromParts, so a redirect target gets the
 * same checks as a configured address.
 */
#include "url.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "ascii.h"
#include "decimal.h"

namespace tolvane {
namespace {

// The five components of RFC 3986 appendix B; absent ones are nullopt.
struct References {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
};

References split(std::string_view text) {
  References parts;
  text = text.substr(0, text.find('#'));
  const size_t colon = text.find(':');
  // A colon ends a scheme only before any "/" or "?"; find_first_of's npos compares above every
  // colon, so a text without either may still have one.
  if (colon != std::string_view::npos && colon > 0 && colon < text.find_first_of("/?")) {
    if (isSchemeName(text.substr(0, colon))) {
      parts.scheme = toLowerAscii(text.substr(0, colon));
      text.remove_prefix(colon + 1);
    }
  }
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    // The authority runs to the first "/" or "?", or to the end when there is neither.
    const size_t end = std::min(text.find_first_of("/?"), text.size());
    parts.authority = std::string(text.substr(0, end));
    text.remove_prefix(end);
  }
  const size_t question = text.find('?');
  parts.path = std::string(text.substr(0, question));
  // "?" with nothing after it keeps an empty query, which fromParts writes back as a bare "?".
  if (question != std::string_view::npos) parts.query = std::string(text.substr(question + 1));
  return parts;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      // Only "/." is removed, so the rest still begins with the "/" of its next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      // The last output segment goes with its "/": output "/a/b" and input "/../c" leave input
      // "/c" and output "/a", and the result is "/a/c".
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts at 1 so that a leading "/" moves with its segment: input "/a/b" moves
      // "/a".
      const size_t next = input.find('/', 1);
      const size_t end = next == std::string_view::npos ? input.size() : next;
      output += input.substr(0, end);
      input.remove_prefix(end);
    }
  }
  return output;
}

// Percent-encodes what may not appear raw in a request line; existing escapes stay.
std::string escapeTarget(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // "%" is not in this set, which is why existing escapes pass through. Non-ASCII text is
    // escaped byte by byte, so "é" (C3 A9) becomes "%C3%A9".
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::uint16_t defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

Expected<Url> fromParts(const References& parts) {
  if (!parts.scheme) return Status::failure("unsupported protocol scheme \"\"");
  if (*parts.scheme != "http" && *parts.scheme != "https") {
    return Status::failure("unsupported protocol scheme \"" + *parts.scheme + "\"");
  }
  if (!parts.authority) return Status::failure("no host in address");
  std::string_view authority = *parts.authority;
  // The last "@" is used, so in "user:p@ss@host" the host is "host".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host, port;
  splitHostPort(authority, host, port);
  if (host.empty()) return Status::failure("no host in address");
  // An unclosed bracket stays in the host, so "[::1" is refused here. "%" is refused, and with it
  // an IPv6 zone such as "fe80::1%25x".
  if (hasAsciiSpaceOrControl(host) || host.find_first_of("/\\[]@%") != std::string_view::npos) {
    return Status::failure("invalid host name");
  }
  Url url;
  url.scheme = *parts.scheme;
  url.host = toLowerAscii(host);
  url.port = defaultPort(url.scheme);
  // An empty port ("host:") keeps the scheme's default.
  if (!port.empty() && !parsePort(port, url.port)) return Status::failure("invalid port");
  url.target = escapeTarget(parts.path.empty() ? std::string_view("/") : parts.path);
  if (parts.query) {
    url.target += '?';
    url.target += escapeTarget(*parts.query);
  }
  return url;
}

}  // namespace

bool isSchemeName(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return false;
  }
  return !text.empty();
}

void splitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  port = {};
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) {
      host = text;
      return;
    }
    host = text.substr(1, close - 1);
    // Text after "]" that does not start with ":" is ignored, and "[::1]:" leaves the port empty.
    if (close + 1 < text.size() && text[close + 1] == ':') port = text.substr(close + 2);
    return;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    host = text;  // no port, or a bare IPv6 literal
    return;
  }
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
}

bool parsePort(std::string_view text, std::uint16_t& port) {
  const std::optional<std::uint16_t> value = parseDecimal<std::uint16_t>(text);
  // Port 0 is refused, and `port` is left unchanged on any failure.
  if (!value || *value == 0) return false;
  port = *value;
  return true;
}

std::string hostAndPort(std::string_view host, std::uint16_t port) {
  std::string out;
  // Only an IPv6 literal has a colon in its host, since fromParts takes a single colon as the port
  // separator.
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out = host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string Url::authority() const {
  // The default port is omitted: https on 443 gives "host", on 8443 "host:8443".
  if (port != defaultPort(scheme)) return hostAndPort(host, port);
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string Url::text() const { return scheme + "://" + authority() + target; }

Expected<Url> parseUrl(std::string_view text) { return fromParts(split(text)); }

Expected<Url> resolveUrl(const Url& base, std::string_view reference) {
  References ref = split(reference);
  References target;
  if (ref.scheme) {
    target = ref;
    target.path = removeDotSegments(ref.path);
  } else {
    target.scheme = base.scheme;
    if (ref.authority) {
      target.authority = ref.authority;
      target.path = removeDotSegments(ref.path);
      target.query = ref.query;
    } else {
      // The re-serialised authority puts an IPv6 host back in brackets, so fromParts splits it
      // again correctly.
      target.authority = base.authority();
      const std::string_view baseTarget = base.target;
      // The base target is already escaped, and since escapeTarget leaves "%" alone, escaping it
      // again in fromParts changes nothing.
      const std::string_view basePath = baseTarget.substr(0, baseTarget.find('?'));
      if (ref.path.empty()) {
        target.path = std::string(basePath);
        if (ref.query) {
          target.query = ref.query;
        } else if (const size_t q = baseTarget.find('?'); q != std::string_view::npos) {
          target.query = std::string(baseTarget.substr(q + 1));
        }
      } else {
        if (ref.path.front() == '/') {
          target.path = removeDotSegments(ref.path);
        } else {
          const std::string merged =
              std::string(basePath.substr(0, basePath.rfind('/') + 1)) + ref.path;
          target.path = removeDotSegments(merged);
        }
        target.query = ref.query;
      }
    }
  }
  return fromParts(target);
}

}  // namespace tolvane
