#include "proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvane {
namespace {

// A proxy value misread sends the download to the wrong place, or leaks the
// password into an error text.
TEST(ParseProxy, ReadsTheFormsUsersWrite) {
  struct Case {
    const char* value;
    const char* address;
    const char* user;  // nullptr: no credentials
    const char* password;
  };
  const Case cases[] = {
      {"proxy.tolvane.test:3128", "proxy.tolvane.test:3128", nullptr, ""},
      {"http://proxy.tolvane.test:3128", "proxy.tolvane.test:3128", nullptr, ""},
      {"http://proxy.tolvane.test:3128/", "proxy.tolvane.test:3128", nullptr, ""},
      {"HTTP://Proxy.Tolvane.Test", "proxy.tolvane.test:80", nullptr, ""},
      {"  proxy:8080  ", "proxy:8080", nullptr, ""},
      {"http://ann:s3cret@proxy:8080", "proxy:8080", "ann", "s3cret"},
      {"ann:p%40ss%3Aword@proxy:8080", "proxy:8080", "ann", "p@ss:word"},
      {"http://ann@proxy", "proxy:80", "ann", ""},
      {"http://a@b:c@proxy:1", "proxy:1", "a@b", "c"},  // user info ends at the last "@"
      {"http://ann:s3cret@proxy:3128/", "proxy:3128", "ann", "s3cret"},
      {"http://ann:12%2F34@proxy:3128", "proxy:3128", "ann", "12/34"},
      {"http://proxy:3128/?x#y", "proxy:3128", nullptr, ""},
      {"[::1]:3128", "[::1]:3128", nullptr, ""},
      {"http://ann:s3cret@[FE80::1:2]:3128", "[fe80::1:2]:3128", "ann", "s3cret"},
      {"[::ffff:10.0.0.1]", "[::ffff:10.0.0.1]:80", nullptr, ""},
      {"[1:2:3:4:5:6:7:8]:1", "[1:2:3:4:5:6:7:8]:1", nullptr, ""},
      {"10.0.0.1", "10.0.0.1:80", nullptr, ""},
      {"proxy-1.corp.:3128", "proxy-1.corp:3128", nullptr, ""},
      // "=" and ";" in the password are the password's, not WinHTTP's list.
      {"http://ann:a=b;c@proxy:3128", "proxy:3128", "ann", "a=b;c"},
  };
  for (const Case& c : cases) {
    const Expected<ProxyServer> proxy = parseProxy(c.value);
    ASSERT_TRUE(proxy.ok()) << c.value << ": " << proxy.status().error();
    EXPECT_EQ(proxy.value().address(), c.address) << c.value;
    if (c.user == nullptr) {
      EXPECT_FALSE(proxy.value().user.has_value()) << c.value;
    } else {
      ASSERT_TRUE(proxy.value().user.has_value()) << c.value;
      EXPECT_EQ(*proxy.value().user, c.user) << c.value;
      EXPECT_EQ(proxy.value().password, c.password) << c.value;
    }
  }
}

TEST(ParseProxy, RefusesOtherSchemesWithoutRepeatingTheValue) {
  const char* values[] = {"socks5://ann:s3cret@proxy:1080", "https://ann:s3cret@proxy:443",
                          "http://ann:s3cret@proxy:99999", "http://ann:s3cret@:8080",
                          // No scheme, and "://" inside the password: what comes
                          // before it is no scheme name and must not be shown as one.
                          "ann:s3cret://x@proxy:8080", "ann:x-s3cret://x@proxy:8080"};
  for (const char* value : values) {
    const Expected<ProxyServer> proxy = parseProxy(value);
    ASSERT_FALSE(proxy.ok()) << value;
    EXPECT_EQ(proxy.status().error().find("s3cret"), std::string::npos) << value;
    EXPECT_EQ(proxy.status().error().rfind("proxy: ", 0), 0u) << value;
  }
}

// A "/", "?" or "#" left unencoded in a password ends the address early: the
// start of the password would become the proxy's host and port, go to DNS and
// could be shown in a later failure. No part of such a value is named, not
// even its scheme.
TEST(ParseProxy, RefusesAnAtSignPastTheEndOfTheAddress) {
  const char* values[] = {
      "http://ann:12/34@proxy.example:3128",
      "http://ann:12?34@proxy.example:3128",
      "http://ann:12#34@proxy.example:3128",
      "ann:12/34@proxy.example:3128",  // no scheme
      "  HTTP://ann:12/34@proxy.example:3128  ",
      "http://ann:1/2@[::1]:3128",
      "http://ann:12/34@proxy.example:99999",   // would otherwise be a port failure
      "socks5://ann:12/34@proxy.example:1080",  // would otherwise name the scheme
      "ann://x/y@proxy:3128",
      "http://proxy.example:3128/path@x",
      "http://ann:s3cret@proxy.example:3128/@",
      "/@",
  };
  for (const char* value : values) {
    const Expected<ProxyServer> proxy = parseProxy(value);
    ASSERT_FALSE(proxy.ok()) << value << " read as " << proxy.value().address();
    EXPECT_EQ(proxy.status().error(), "proxy: invalid address") << value;
  }
}

// WinHTTP reads its proxy argument as a list of proxies, separated by ";" or
// blanks, each with an optional "scheme=": a host holding more than a name
// would send the credentials to a proxy that no message names. A control
// character would reach WinHTTP as part of the name (a NUL would even cut it
// short there). Nothing of such a value is repeated.
TEST(ParseProxy, RefusesHostsThatAreNoNameNorBracketedIpv6Address) {
  const std::string values[] = {
      "http://ann:s3cret@corp=x;127.0.0.1:3128",
      "http://ann:s3cret@127.0.0.1;other.test:3128",
      "http://ann:s3cret@https=proxy:3128",
      "http://pro xy:8080",
      "proxy,other:3128",
      "\"proxy\":3128",
      "'proxy':3128",
      "pro%78y:3128",
      "http://ann:s3cret@[::1%25eth0]:3128",
      "岚舟.test:3128",
      "proxy\xC3\xA9:3128",
      "ann@\n:8080",
      std::string("pro\0xy", 6),
      "proxy\x7F:1",
      "ann@\x0B",
      "proxy_1:3128",
      "pro..xy:3128",
      ".proxy:3128",
      "proxy..:3128",
      ".:3128",
      // IPv6 only in brackets, and nothing but a port after them.
      "::1",
      "http://ann:s3cret@::1:3128",
      "[::1]x:3128",
      "[::1]]:3128",
      "[::1",
      "[proxy]:3128",
      "[]:3128",
      "[1:2:3:4:5:6:7:8:9]",
      "[1:2:3:4:5:6:7]",
      "[1::2::3]",
      "[:::1]",
      "[12345::1]",
      "[::1.2.3.256]",
      "[::01.2.3.4]",
      "[1.2.3.4::]",
  };
  for (const std::string& value : values) {
    const Expected<ProxyServer> proxy = parseProxy(value);
    ASSERT_FALSE(proxy.ok()) << value << " read as " << proxy.value().address();
    EXPECT_EQ(proxy.status().error(), "proxy: invalid address") << value;
  }
}

TEST(BypassesProxy, MatchesNoProxyAsItsUsersExpect) {
  struct Case {
    const char* noProxy;
    const char* host;
    int port;
    bool bypass;
  };
  const Case cases[] = {
      {"", "download.tolvane.test", 443, false},
      {"*", "download.tolvane.test", 443, true},
      {"tolvane.test", "tolvane.test", 443, true},
      {"tolvane.test", "download.tolvane.test", 443, true},
      {".tolvane.test", "download.tolvane.test", 443, true},
      {".tolvane.test", "tolvane.test", 443, true},
      {"*.tolvane.test", "download.tolvane.test", 443, true},
      {"tolvane.test", "nottolvane.test", 443, false},
      {"download.tolvane.test", "tolvane.test", 443, false},
      {"TOLVANE.TEST", "Download.Tolvane.Test", 443, true},
      {"tolvane.test.", "download.tolvane.test", 443, true},
      {"example.com, tolvane.test ,other", "download.tolvane.test", 443, true},
      {"example.com,,other", "download.tolvane.test", 443, false},
      {"tolvane.test:443", "download.tolvane.test", 443, true},
      {"tolvane.test:8443", "download.tolvane.test", 443, false},
      {"127.0.0.1", "127.0.0.1", 443, true},
      {"0.0.1", "127.0.0.1", 443, false},  // addresses have no subdomains
      {"127.0.0.1:8443", "127.0.0.1", 443, false},
      {"::1", "::1", 443, true},
      {"[::1]:443", "::1", 443, true},
      {"[::1]:80", "::1", 443, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bypassesProxy(c.noProxy, c.host, static_cast<std::uint16_t>(c.port)), c.bypass)
        << "NO_PROXY=" << c.noProxy << " host=" << c.host << ":" << c.port;
  }
}

TEST(ProxyFor, AppliesOnlyToHttpsAddressesNotExempted) {
  const Url https = parseUrl("https://download.tolvane.test/x").value();
  const Url http = parseUrl("http://download.tolvane.test/x").value();

  Expected<std::optional<ProxyServer>> proxy = proxyFor(https, "proxy:3128", "");
  ASSERT_TRUE(proxy.ok());
  ASSERT_TRUE(proxy.value().has_value());
  EXPECT_EQ(proxy.value()->address(), "proxy:3128");

  EXPECT_FALSE(proxyFor(https, "", "").value().has_value());
  EXPECT_FALSE(proxyFor(https, "proxy:3128", "tolvane.test").value().has_value());
  EXPECT_FALSE(proxyFor(http, "proxy:3128", "").value().has_value());
  // An exempted address never needs the (broken) proxy value.
  EXPECT_TRUE(proxyFor(https, "socks5://proxy", "*").ok());
  EXPECT_FALSE(proxyFor(https, "socks5://proxy", "").ok());
}

// A hop of a redirect chain may reuse the connection of the hop before only on
// the same route: sent elsewhere, or through another proxy (or none), it
// would reach a server, or a proxy, that the chain never chose for it.
TEST(SameRoute, HoldsForTheSameSchemeHostPortAndProxyDecisionOnly) {
  const std::string from = "https://download.tolvane.test/download/tolvane-windows-latest.zip";
  struct Case {
    const char* to;
    const char* httpsProxy;
    const char* noProxy;
    bool same;
  };
  const Case cases[] = {
      {"https://download.tolvane.test/releases/1.2.3/tolvane.zip", "", "", true},
      {"https://DOWNLOAD.tolvane.test:443/releases/x.zip?v=1", "", "", true},
      {"https://download.tolvane.test/x.zip", "http://ann:s3cret@proxy:3128", "", true},
      {"https://mirror.tolvane.test/x.zip", "", "", false},
      {"https://download.tolvane.test:8443/x.zip", "", "", false},
      {"http://download.tolvane.test/x.zip", "", "", false},
      {"http://download.tolvane.test:443/x.zip", "", "", false},
      // NO_PROXY exempts one hop and not the other.
      {"https://mirror.tolvane.test/x.zip", "proxy:3128", "mirror.tolvane.test", false},
      {"https://download.tolvane.test:8443/x.zip", "proxy:3128", "download.tolvane.test:443",
       false},
  };
  const Url origin = parseUrl(from).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.to) + " HTTPS_PROXY=" + c.httpsProxy + " NO_PROXY=" + c.noProxy);
    const Url next = parseUrl(c.to).value();
    const std::optional<ProxyServer> originProxy =
        proxyFor(origin, c.httpsProxy, c.noProxy).value();
    const std::optional<ProxyServer> nextProxy = proxyFor(next, c.httpsProxy, c.noProxy).value();
    EXPECT_EQ(sameRoute(origin, originProxy, next, nextProxy), c.same);
    EXPECT_EQ(sameRoute(next, nextProxy, origin, originProxy), c.same);
  }

  // Another proxy, or the same one with other credentials, is another route.
  const std::optional<ProxyServer> proxy = parseProxy("http://ann:s3cret@proxy:3128").value();
  for (const char* other :
       {"http://ann:s3cret@proxy:3129", "http://ann:s3cret@proxy2:3128",
        "http://ann:other@proxy:3128", "http://bob:s3cret@proxy:3128", "http://proxy:3128"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(sameRoute(origin, proxy, origin, parseProxy(other).value()));
    EXPECT_FALSE(sameRoute(origin, proxy, origin, std::nullopt));
  }
}

}  // namespace
}  // namespace tolvane
