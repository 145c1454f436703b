#include "proxy_credentials.h"

#include <windows.h>
#include <gtest/gtest.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "http_exchange.h"
#include "test_support.h"
#include "win32.h"
#include "winhttp_api.h"

namespace tolvane {
namespace {

// WinHTTP played by the test, so that what the installer hands it, and in
// which order, can be seen whatever the system's own WinHTTP does with it;
// and so that answers Wine's WinHTTP never gives (a proxy's 407 delivered as
// a response, as Windows does) can be given.
struct FakeWinHttp {
  // What the request is asked to do, in order: "disable <flags>",
  // "credentials <target> <scheme> <user>:<password>", "header <text>", "send".
  std::vector<std::string> calls{};
  DWORD refusedOption = 0;        // WinHttpSetOption fails for this option
  bool sendFails = false;         // WinHttpSendRequest fails (Wine's form of a refused tunnel)
  bool challengeLeft = false;     // WinHttpQueryAuthSchemes finds a challenge
  bool serverCertificate = true;  // the answer came through a TLS session with the server
  DWORD status = 200;
};

FakeWinHttp* fake = nullptr;

HINTERNET handle(std::uintptr_t value) { return reinterpret_cast<HINTERNET>(value); }

HINTERNET WINAPI fakeOpen(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) { return handle(1); }
HINTERNET WINAPI fakeConnect(HINTERNET, LPCWSTR, INTERNET_PORT, DWORD) { return handle(2); }
HINTERNET WINAPI fakeOpenRequest(HINTERNET, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR*, DWORD) {
  return handle(3);
}
BOOL WINAPI fakeSetOption(HINTERNET, DWORD option, LPVOID buffer, DWORD) {
  if (option == fake->refusedOption) {
    ::SetLastError(ERROR_WINHTTP_INVALID_OPTION);
    return FALSE;
  }
  if (option == WINHTTP_OPTION_DISABLE_FEATURE) {
    fake->calls.push_back("disable " + std::to_string(*static_cast<DWORD*>(buffer)));
  }
  return TRUE;
}
BOOL WINAPI fakeQueryOption(HINTERNET, DWORD option, LPVOID buffer, LPDWORD size) {
  if (option != WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT || !fake->serverCertificate ||
      *size < sizeof(WINHTTP_CERTIFICATE_INFO)) {
    ::SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  auto* info = static_cast<WINHTTP_CERTIFICATE_INFO*>(buffer);
  *info = {};
  // Allocated as WinHTTP allocates it: the caller frees it with LocalFree.
  info->lpszSubjectInfo = static_cast<LPWSTR>(::LocalAlloc(LPTR, 4 * sizeof(wchar_t)));
  return TRUE;
}
BOOL WINAPI fakeSetTimeouts(HINTERNET, int, int, int, int) { return TRUE; }
WINHTTP_STATUS_CALLBACK WINAPI fakeSetStatusCallback(HINTERNET, WINHTTP_STATUS_CALLBACK, DWORD,
                                                     DWORD_PTR) {
  return nullptr;
}
BOOL WINAPI fakeAddRequestHeaders(HINTERNET, LPCWSTR headers, DWORD, DWORD) {
  fake->calls.push_back("header " + narrow(headers));
  return TRUE;
}
BOOL WINAPI fakeSendRequest(HINTERNET, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, DWORD_PTR) {
  fake->calls.push_back("send");
  if (fake->sendFails) {
    ::SetLastError(ERROR_WINHTTP_SECURE_FAILURE);
    return FALSE;
  }
  return TRUE;
}
BOOL WINAPI fakeReceiveResponse(HINTERNET, LPVOID) { return TRUE; }
BOOL WINAPI fakeQueryHeaders(HINTERNET, DWORD level, LPCWSTR, LPVOID buffer, LPDWORD size,
                             LPDWORD) {
  if (level == (WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER)) {
    *static_cast<DWORD*>(buffer) = fake->status;
    *size = sizeof(DWORD);
    return TRUE;
  }
  ::SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
  return FALSE;
}
BOOL WINAPI fakeQueryAuthSchemes(HINTERNET, LPDWORD supported, LPDWORD first, LPDWORD target) {
  if (!fake->challengeLeft) {
    ::SetLastError(ERROR_INVALID_OPERATION);
    return FALSE;
  }
  *supported = *first = WINHTTP_AUTH_SCHEME_BASIC;
  *target = WINHTTP_AUTH_TARGET_PROXY;
  return TRUE;
}
BOOL WINAPI fakeSetCredentials(HINTERNET, DWORD target, DWORD scheme, LPCWSTR user,
                               LPCWSTR password, LPVOID) {
  fake->calls.push_back("credentials " + std::to_string(target) + " " + std::to_string(scheme) +
                        " " + narrow(user) + ":" + narrow(password));
  return TRUE;
}
BOOL WINAPI fakeQueryDataAvailable(HINTERNET, LPDWORD available) {
  *available = 0;
  return TRUE;
}
BOOL WINAPI fakeReadData(HINTERNET, LPVOID, DWORD, LPDWORD read) {
  *read = 0;
  return TRUE;
}
BOOL WINAPI fakeCloseHandle(HINTERNET) { return TRUE; }

WinHttpApi fakeApi() {
  WinHttpApi api;
  api.open = fakeOpen;
  api.connect = fakeConnect;
  api.openRequest = fakeOpenRequest;
  api.setOption = fakeSetOption;
  api.queryOption = fakeQueryOption;
  api.setTimeouts = fakeSetTimeouts;
  api.setStatusCallback = fakeSetStatusCallback;
  api.addRequestHeaders = fakeAddRequestHeaders;
  api.sendRequest = fakeSendRequest;
  api.receiveResponse = fakeReceiveResponse;
  api.queryHeaders = fakeQueryHeaders;
  api.queryAuthSchemes = fakeQueryAuthSchemes;
  api.setCredentials = fakeSetCredentials;
  api.queryDataAvailable = fakeQueryDataAvailable;
  api.readData = fakeReadData;
  api.closeHandle = fakeCloseHandle;
  return api;
}

constexpr char kAddress[] = "https://download.tolvane.test/download/tolvane-windows-latest.zip";
const std::string kCredentials = "credentials " + std::to_string(WINHTTP_AUTH_TARGET_PROXY) + " " +
                                 std::to_string(WINHTTP_AUTH_SCHEME_BASIC) + " ann:s3cret";

// One GET through HTTPS_PROXY=`proxy` against `script`; its outcome's text
// ("" on success).
std::string getThrough(const std::string& proxy, FakeWinHttp& script) {
  testing::ScopedEnvironment environment;
  environment.set("HTTPS_PROXY", proxy);
  environment.set("NO_PROXY", "");
  fake = &script;
  Expected<WinHttp::Hold> library = WinHttp::substitute(fakeApi());
  EXPECT_TRUE(library.ok());
  HttpRequest request;
  request.url = kAddress;
  request.userAgent = "Tolvane-Setup/test";
  Expected<HttpResponse> response = httpGet(request);
  return response.ok() ? std::string() : response.status().error();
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
