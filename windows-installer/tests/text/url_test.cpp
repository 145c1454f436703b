#include "url.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// The build setting and every Location pass through here: a wrong host, port
// or target sends the request somewhere else.
TEST(ParseUrl, TakesApartAbsoluteAddresses) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
    const char* written;
  };
  const Case cases[] = {
      {"https://download.tolvane.test/download/tolvane-windows-latest.zip", "https",
       "download.tolvane.test", 443, "/download/tolvane-windows-latest.zip",
       "https://download.tolvane.test/download/tolvane-windows-latest.zip"},
      {"HTTPS://Download.Tolvane.TEST:8443/a?b=c#frag", "https", "download.tolvane.test", 8443,
       "/a?b=c", "https://download.tolvane.test:8443/a?b=c"},
      {"http://host", "http", "host", 80, "/", "http://host/"},
      {"https://host:443/x", "https", "host", 443, "/x", "https://host/x"},
      {"https://user:secret@host/x", "https", "host", 443, "/x", "https://host/x"},
      {"https://[::1]:8443/x", "https", "::1", 8443, "/x", "https://[::1]:8443/x"},
      {"https://host?q", "https", "host", 443, "/?q", "https://host/?q"},
      {"https://host/a b/\xE5\xB2\x9A", "https", "host", 443, "/a%20b/%E5%B2%9A",
       "https://host/a%20b/%E5%B2%9A"},
      {"https://host/already%20escaped", "https", "host", 443, "/already%20escaped",
       "https://host/already%20escaped"},
  };
  for (const Case& c : cases) {
    const Expected<Url> url = parseUrl(c.text);
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.status().error();
    EXPECT_EQ(url.value().scheme, c.scheme) << c.text;
    EXPECT_EQ(url.value().host, c.host) << c.text;
    EXPECT_EQ(url.value().port, c.port) << c.text;
    EXPECT_EQ(url.value().target, c.target) << c.text;
    EXPECT_EQ(url.value().text(), c.written) << c.text;
  }
}

TEST(ParseUrl, RefusesWhatCannotBeRequested) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"ftp://host/x", "unsupported protocol scheme \"ftp\""},
      {"download.tolvane.test/x", "unsupported protocol scheme \"\""},
      {"", "unsupported protocol scheme \"\""},
      {"https:///x", "no host in address"},
      {"https://host:0/x", "invalid port"},
      {"https://host:65536/x", "invalid port"},
      {"https://host:12a/x", "invalid port"},
      {"https://host:+443/x", "invalid port"},
      {"https://host:99999999999999999999999/x", "invalid port"},
      {"https://ho st/x", "invalid host name"},
      // Found by fuzzing: control characters reached WinHTTP as the host.
      {"https://ho\x0Fst/x", "invalid host name"},
      {"https://host\x7F/x", "invalid host name"},
      {"https://\x01/x", "invalid host name"},
  };
  for (const Case& c : cases) {
    const Expected<Url> url = parseUrl(c.text);
    ASSERT_FALSE(url.ok()) << c.text;
    EXPECT_EQ(url.status().error(), c.reason) << c.text;
  }
}

// Relative Location headers are resolved as browsers do (RFC 3986 5.4).
TEST(ResolveUrl, FollowsTheReferenceResolutionRules) {
  const Url base = parseUrl("https://a.test:8443/b/c/d;p?q").value();
  struct Case {
    const char* reference;
    const char* resolved;
  };
  const Case cases[] = {
      {"g", "https://a.test:8443/b/c/g"},
      {"./g", "https://a.test:8443/b/c/g"},
      {"g/", "https://a.test:8443/b/c/g/"},
      {"/g", "https://a.test:8443/g"},
      {"//other.test/g", "https://other.test/g"},
      {"?y", "https://a.test:8443/b/c/d;p?y"},
      {"g?y", "https://a.test:8443/b/c/g?y"},
      {"#s", "https://a.test:8443/b/c/d;p?q"},
      {"", "https://a.test:8443/b/c/d;p?q"},
      {".", "https://a.test:8443/b/c/"},
      {"..", "https://a.test:8443/b/"},
      {"../g", "https://a.test:8443/b/g"},
      {"../../../g", "https://a.test:8443/g"},
      {"/./g", "https://a.test:8443/g"},
      {"g/../h", "https://a.test:8443/b/c/h"},
      {"http://plain.test/x", "http://plain.test/x"},
      {"HTTPS://Mirror.Test/x/../y", "https://mirror.test/y"},
      {"../hop/3", "https://a.test:8443/b/hop/3"},
  };
  for (const Case& c : cases) {
    const Expected<Url> url = resolveUrl(base, c.reference);
    ASSERT_TRUE(url.ok()) << c.reference << ": " << url.status().error();
    EXPECT_EQ(url.value().text(), c.resolved) << c.reference;
  }
  // A Location that names no usable address is no redirect at all.
  EXPECT_FALSE(resolveUrl(base, "ftp://a.test/x").ok());
  EXPECT_FALSE(resolveUrl(base, "https://").ok());
}

}  // namespace
}  // namespace tolvane
