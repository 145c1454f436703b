#include "http_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fake_winhttp.h"

namespace tolvane {
namespace {

using testing::FakeWinHttp;

std::string get(FakeWinHttp& script, const std::string& httpsProxy = "",
                const std::string& noProxy = "") {
  return testing::getAgainst(script, httpsProxy, noProxy);
}

// Each handle the exchange opened, closed once.
void expectAllClosed(const FakeWinHttp& script) {
  for (std::uintptr_t handle = 1; handle < script.nextHandle; ++handle) {
    EXPECT_EQ(
        std::count(script.calls.begin(), script.calls.end(), "close #" + std::to_string(handle)), 1)
        << "handle " << handle;
  }
}

// The hops of a chain on one route (scheme, host, port, proxy decision) go out
// on one session, so that WinHTTP can send them on one connection; any change
// of route opens a session of its own, so that no hop reaches a server or a
// proxy on a connection made for another, and leaves the hop before's answer
// unread, so that its connection is not kept open for a request that never
// comes.
TEST(HttpExchange, KeepsOneSessionForTheHopsOfOneRouteOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> redirects;
    std::string httpsProxy;
    std::string noProxy;
    std::vector<std::string> sessions;     // the "open" calls
    std::vector<std::string> connections;  // the "connect" calls
    std::size_t drained;                   // bytes of the redirects' bodies read
  };
  const std::string direct = "open direct";
  const std::string download = "connect download.tolvane.test:443";
  const std::string mirror = "connect mirror.tolvane.test:443";
  const Case cases[] = {
      {"same host",
       {"/releases/1.2.3/tolvane-windows-1.2.3.zip",
        "https://DOWNLOAD.tolvane.test:443/releases/1.2.3/b.zip"},
       "",
       "",
       {direct},
       {download},
       2 * 150},
      {"another host",
       {"https://mirror.tolvane.test/x.zip"},
       "",
       "",
       {direct, direct},
       {download, mirror},
       0},
      {"another port",
       {"https://download.tolvane.test:8443/x.zip"},
       "",
       "",
       {direct, direct},
       {download, "connect download.tolvane.test:8443"},
       0},
      {"another scheme",
       {"http://download.tolvane.test/x.zip"},
       "",
       "",
       {direct, direct},
       {download, "connect download.tolvane.test:80"},
       0},
      {"there and back",
       {"https://mirror.tolvane.test/a.zip", "https://download.tolvane.test/b.zip"},
       "",
       "",
       {direct, direct, direct},
       {download, mirror, download},
       0},
      {"through one proxy",
       {"/b.zip"},
       "http://ann:s3cret@proxy.tolvane.test:3128",
       "",
       {"open proxy.tolvane.test:3128"},
       {download},
       150},
      {"direct, then through the proxy",
       {"https://mirror.tolvane.test/x.zip"},
       "proxy.tolvane.test:3128",
       "download.tolvane.test",
       {direct, "open proxy.tolvane.test:3128"},
       {download, mirror},
       0},
      {"through the proxy, then direct",
       {"https://mirror.tolvane.test/x.zip"},
       "proxy.tolvane.test:3128",
       "mirror.tolvane.test",
       {"open proxy.tolvane.test:3128", direct},
       {download, mirror},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinHttp script{.redirects = c.redirects, .redirectBody = 150};
    EXPECT_EQ(get(script, c.httpsProxy, c.noProxy), "");
    EXPECT_EQ(script.made("open "), c.sessions);
    EXPECT_EQ(script.made("connect "), c.connections);
    EXPECT_EQ(script.made("send").size(), c.redirects.size() + 1);
    // A connection is kept open only for a hop that will use it.
    EXPECT_EQ(script.bodyRead, c.drained);
    // Each hop through the proxy carries its credentials, set anew on its request.
    if (c.httpsProxy.find('@') != std::string::npos) {
      EXPECT_EQ(script.made("credentials ").size(), c.redirects.size() + 1);
    }
    expectAllClosed(script);
  }
}

// A redirect's body is read to its end before a next hop on the same route,
// so that the connection is free for it; but only as far as it comes with its
// head or soon after: the installation never waits for a body that stalls or
// trickles, nor reads a long one. Where the body did not end, the next hop
// gets a session, and so a connection, of its own. No read ever asks for
// more than has arrived (in a WinHTTP that fills the buffer, it would wait
// for the rest), and no wait for data is longer than the body is worth.
TEST(HttpExchange, ReadsARedirectsBodyOnlyAsFarAsItComesAtOnce) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::size_t withHead;
    std::size_t late;
    milliseconds trickle;
    std::size_t sessions;
  } cases[] = {
      {"none", 0, 0, milliseconds(0), 1},
      {"a line of HTML with the head", 150, 0, milliseconds(0), 1},
      {"a megabyte with the head", 1 << 20, 0, milliseconds(0), 3},
      {"part with the head, the rest never", 100, 300, milliseconds(0), 3},
      {"trickled", 0, 400, milliseconds(20), 3},
      {"part with the head, the rest trickled", 100, 300, milliseconds(20), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinHttp script{.redirects = {"/a.zip", "/b.zip"},
                       .redirectBody = c.withHead,
                       .lateBody = c.late,
                       .trickle = c.trickle};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(get(script), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(script.made("open ").size(), c.sessions);
    EXPECT_EQ(script.made("send").size(), 3u);
    EXPECT_EQ(script.blindReads, 0u);
    for (const DWORD wait : script.waits) EXPECT_LE(wait, 250u);
    // At most the first 64 KiB of each body, and all of one that ends.
    EXPECT_LE(script.bodyRead, 2 * ((64u << 10) + 8192));
    if (c.sessions == 1) {
      EXPECT_EQ(script.bodyRead, 2 * (c.withHead + c.late));
    }
    expectAllClosed(script);
  }
}

}  // namespace
}  // namespace tolvane
