#include "proxy_credentials.h"

#include <windows.h>
#include <gtest/gtest.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_winhttp.h"
#include "http_exchange.h"
#include "win32.h"
#include "winhttp_api.h"

namespace tolvane {
namespace {

using testing::FakeWinHttp;

constexpr const char* kAddress = testing::kFakeAddress;
const std::string kCredentials = "credentials " + std::to_string(WINHTTP_AUTH_TARGET_PROXY) + " " +
                                 std::to_string(WINHTTP_AUTH_SCHEME_BASIC) + " ann:s3cret";

// One GET through HTTPS_PROXY=`proxy` against `script`; its outcome's text
// ("" on success).
std::string getThrough(const std::string& proxy, FakeWinHttp& script) {
  return testing::getAgainst(script, proxy, "");
}

bool disablesAutomaticAuthentication(const std::string& call) {
  return call.rfind("disable ", 0) == 0 &&
         (std::stoul(call.substr(8)) & WINHTTP_DISABLE_AUTHENTICATION) != 0;
}

// Whatever answers, the password goes out once, as Basic credentials for the
// proxy set before the only send, with WinHTTP's own answering of challenges
// off; never as a header, and never again in answer to a challenge.
TEST(ProxyCredentials, GoToTheProxyBeforeTheOnlySendAndAnswerNoChallenge) {
  const std::string refused = std::string("Get \"") + kAddress + "\": proxy 127.0.0.1:3128 ";
  struct Case {
    const char* name;
    FakeWinHttp script;
    std::string outcome;
  } cases[] = {
      {"served", {}, ""},
      // Through the tunnel a 401 or 407 is the download server's own status.
      {"server 407", {.status = 407}, "下载返回 HTTP 407"},
      {"server 401", {.status = 401}, "下载返回 HTTP 401"},
      // Windows hands the proxy's refusal of the tunnel over as a response.
      {"proxy 407",
       {.serverCertificate = false, .status = 407},
       refused + "refused the credentials of HTTPS_PROXY"},
      {"proxy 401",
       {.serverCertificate = false, .status = 401},
       refused + "refused the credentials of HTTPS_PROXY"},
      // Wine reads the refusal, then fails the handshake on what follows it.
      {"proxy refuses, send fails",
       {.sendFails = true, .challengeLeft = true},
       refused + "refused the credentials of HTTPS_PROXY"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getThrough("http://ann:s3cret@127.0.0.1:3128", c.script), c.outcome);
    const std::vector<std::string>& calls = c.script.calls;
    const auto at = [&calls](auto predicate) {
      return std::find_if(calls.begin(), calls.end(), predicate) - calls.begin();
    };
    const auto credentials = at([](const std::string& call) { return call == kCredentials; });
    const auto send = at([](const std::string& call) { return call == "send"; });
    ASSERT_LT(credentials, calls.size());
    EXPECT_LT(at(disablesAutomaticAuthentication), credentials);
    EXPECT_LT(credentials, send);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "send"), 1);
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(),
                      [](const std::string& call) { return call.rfind("credentials", 0) == 0; }),
        1);
    for (const std::string& call : calls) {
      if (call.rfind("header ", 0) != 0) continue;
      EXPECT_EQ(call.find("Authorization"), std::string::npos) << call;
      EXPECT_EQ(call.find("s3cret"), std::string::npos) << call;
      EXPECT_EQ(call.find("YW5uOnMzY3JldA=="), std::string::npos) << call;  // "ann:s3cret"
    }
  }
}

// Without a user in HTTPS_PROXY nothing is offered, and a proxy that asks says so.
TEST(ProxyCredentials, NoneOfferedWithoutAUser) {
  FakeWinHttp script{.serverCertificate = false, .status = 407};
  EXPECT_EQ(getThrough("http://127.0.0.1:3128", script),
            std::string("Get \"") + kAddress +
                "\": proxy 127.0.0.1:3128 asks for credentials that HTTPS_PROXY does not hold");
  for (const std::string& call : script.calls) EXPECT_NE(call.rfind("credentials", 0), 0u) << call;
}

// Without a proxy, a 407 can only be the server's.
TEST(ProxyCredentials, A407WithoutAProxyIsTheServersStatus) {
  FakeWinHttp script{.serverCertificate = false, .status = 407};
  EXPECT_EQ(getThrough("", script), "下载返回 HTTP 407");
}

// Windows hands a proxy's answer to CONNECT over as the request's status. The
// proxy's refusal must name the proxy, the server it refused and the status,
// so that support looks for the fault on the right machine; a status from
// inside the tunnel (the request holds the server's certificate) stays the
// server's. No text holds the user or password, with or without a scheme.
TEST(ProxyRefusal, IsToldAsTheProxysAndNeverAsTheServersStatus) {
  const std::string get = std::string("Get \"") + kAddress + "\": ";
  const std::string refused = get + "proxy 127.0.0.1:3128 refused the connection to ";
  const std::string withScheme = "http://ann:s3cret@127.0.0.1:3128";
  struct Case {
    std::string proxy;
    DWORD status;
    bool serverCertificate;
    std::string outcome;
  } cases[] = {
      {withScheme, 403, false, refused + "download.tolvane.test:443: HTTP 403"},
      {withScheme, 502, false, refused + "download.tolvane.test:443: HTTP 502"},
      {"ann:s3cret@127.0.0.1:3128", 403, false, refused + "download.tolvane.test:443: HTTP 403"},
      // A redirect from the proxy is no redirect of the download.
      {withScheme, 302, false, refused + "download.tolvane.test:443: HTTP 302"},
      {"http://[::1]:3128", 502, false,
       get + "proxy [::1]:3128 refused the connection to download.tolvane.test:443: HTTP 502"},
      {withScheme, 407, false, get + "proxy 127.0.0.1:3128 refused the credentials of HTTPS_PROXY"},
      {withScheme, 403, true, "下载返回 HTTP 403"},
      {withScheme, 502, true, "下载返回 HTTP 502"},
      {withScheme, 407, true, "下载返回 HTTP 407"},
      // Without a proxy, whatever answers is the server.
      {"", 403, false, "下载返回 HTTP 403"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.proxy + " " + std::to_string(c.status) +
                 (c.serverCertificate ? " with" : " without") + " the server's certificate");
    FakeWinHttp script{.serverCertificate = c.serverCertificate, .status = c.status};
    const std::string outcome = getThrough(c.proxy, script);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(outcome.find("ann"), std::string::npos);
    EXPECT_EQ(outcome.find("s3cret"), std::string::npos);
    EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "send"), 1);
  }
}

// Where automatic authentication cannot be turned off, WinHTTP could answer
// the server with the credentials: they are not set, and nothing is sent.
TEST(ProxyCredentials, NotSetWhereAutomaticAuthenticationStaysOn) {
  FakeWinHttp script{.refusedOption = WINHTTP_OPTION_DISABLE_FEATURE};
  EXPECT_NE(getThrough("http://ann:s3cret@127.0.0.1:3128", script), "");
  EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "send"), 0);
  EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), kCredentials), 0);
}

}  // namespace
}  // namespace tolvane
