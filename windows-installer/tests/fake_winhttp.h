// WinHTTP played by the test, so that what the installer hands it, and in
// which order, can be seen whatever the system's own WinHTTP does with it;
// and so that answers Wine's WinHTTP never gives (a proxy's 407 delivered as
// a response, as Windows does) can be given.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "http_exchange.h"
#include "test_support.h"
#include "win32.h"
#include "winhttp_api.h"

namespace tolvane::testing {

struct FakeWinHttp {
  // What the installer asks, in order: "open <proxy or direct> #<n>",
  // "connect <host>:<port> #<n>", "request <target> #<n>", "close #<n>" (n: the
  // handle), and of a request "disable <flags>", "credentials <target>
  // <scheme> <user>:<password>", "header <text>", "send".
  std::vector<std::string> calls{};
  DWORD refusedOption = 0;        // WinHttpSetOption fails for this option
  bool sendFails = false;         // WinHttpSendRequest fails (Wine's form of a refused tunnel)
  bool challengeLeft = false;     // WinHttpQueryAuthSchemes finds a challenge
  bool serverCertificate = true;  // the answer came through a TLS session with the server
  DWORD status = 200;             // the answer once the redirects below are used up
  // The first requests are answered 302 with these Locations, in order, each
  // with a body of `redirectBody` bytes that come with the head, and then
  // `lateBody` bytes more: a byte each `trickle` (really waited), or, without
  // it, never (a wait for them times out).
  std::vector<std::string> redirects{};
  std::size_t redirectBody = 0;
  std::size_t lateBody = 0;
  std::chrono::milliseconds trickle{0};
  std::size_t bodyRead = 0;    // bytes of redirect bodies the installer read
  std::vector<DWORD> waits{};  // the receive limit of each call that waited for data
  std::size_t blindReads = 0;  // reads that asked for more than was there, with more to come

  std::uintptr_t nextHandle = 1;
  std::size_t requests = 0;  // requests opened so far; the last one is live
  std::size_t held = 0;      // bytes of the live answer's body that have arrived
  std::size_t late = 0;      // bytes of it still to come
  // As WinHTTP limits a receive on an answer under way: by the last
  // WinHttpSetTimeouts (a build may read the receive option only when the
  // next answer starts, as Wine's does).
  DWORD receiveLimit = 0;

  // The calls that begin with `prefix`, without the handle.
  std::vector<std::string> made(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& call : calls) {
      if (call.rfind(prefix, 0) == 0) out.push_back(call.substr(0, call.rfind(" #")));
    }
    return out;
  }
};

namespace fake_winhttp {

inline FakeWinHttp*& current() {
  static FakeWinHttp* fake = nullptr;
  return fake;
}

inline HINTERNET newHandle(const std::string& call) {
  FakeWinHttp& fake = *current();
  const std::uintptr_t handle = fake.nextHandle++;
  fake.calls.push_back(call + " #" + std::to_string(handle));
  return reinterpret_cast<HINTERNET>(handle);
}

inline bool redirecting() {
  const FakeWinHttp& fake = *current();
  return fake.requests <= fake.redirects.size();
}

inline HINTERNET WINAPI open(LPCWSTR, DWORD access, LPCWSTR proxy, LPCWSTR, DWORD) {
  return newHandle("open " +
                   (access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? narrow(proxy) : "direct"));
}
inline HINTERNET WINAPI connect(HINTERNET, LPCWSTR host, INTERNET_PORT port, DWORD) {
  return newHandle("connect " + narrow(host) + ":" + std::to_string(port));
}
inline HINTERNET WINAPI openRequest(HINTERNET, LPCWSTR, LPCWSTR target, LPCWSTR, LPCWSTR, LPCWSTR*,
                                    DWORD) {
  FakeWinHttp& fake = *current();
  ++fake.requests;
  fake.held = redirecting() ? fake.redirectBody : 0;
  fake.late = redirecting() ? fake.lateBody : 0;
  return newHandle("request " + narrow(target));
}
inline BOOL WINAPI setOption(HINTERNET, DWORD option, LPVOID buffer, DWORD) {
  FakeWinHttp& fake = *current();
  if (option == fake.refusedOption) {
    ::SetLastError(ERROR_WINHTTP_INVALID_OPTION);
    return FALSE;
  }
  if (option == WINHTTP_OPTION_DISABLE_FEATURE) {
    fake.calls.push_back("disable " + std::to_string(*static_cast<DWORD*>(buffer)));
  }
  return TRUE;
}
inline BOOL WINAPI queryOption(HINTERNET, DWORD option, LPVOID buffer, LPDWORD size) {
  if (option != WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT || !current()->serverCertificate ||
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
inline BOOL WINAPI setTimeouts(HINTERNET, int, int, int, int receive) {
  current()->receiveLimit = static_cast<DWORD>(receive);
  return TRUE;
}
inline WINHTTP_STATUS_CALLBACK WINAPI setStatusCallback(HINTERNET, WINHTTP_STATUS_CALLBACK, DWORD,
                                                        DWORD_PTR) {
  return nullptr;
}
inline BOOL WINAPI addRequestHeaders(HINTERNET, LPCWSTR headers, DWORD, DWORD) {
  current()->calls.push_back("header " + narrow(headers));
  return TRUE;
}
inline BOOL WINAPI sendRequest(HINTERNET, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, DWORD_PTR) {
  current()->calls.push_back("send");
  if (current()->sendFails) {
    ::SetLastError(ERROR_WINHTTP_SECURE_FAILURE);
    return FALSE;
  }
  return TRUE;
}
inline BOOL WINAPI receiveResponse(HINTERNET, LPVOID) { return TRUE; }
// As WinHTTP answers: the size in bytes, with the terminator while the buffer
// is too small, without it once the text is copied.
inline BOOL copyHeader(const std::string& text, LPVOID buffer, LPDWORD size) {
  const std::wstring value = widen(text);
  const DWORD needed = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, value.c_str(), needed);
  *size = needed - sizeof(wchar_t);
  return TRUE;
}
inline BOOL WINAPI queryHeaders(HINTERNET, DWORD level, LPCWSTR, LPVOID buffer, LPDWORD size,
                                LPDWORD) {
  const FakeWinHttp& fake = *current();
  if (level == (WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER)) {
    *static_cast<DWORD*>(buffer) = redirecting() ? 302 : fake.status;
    *size = sizeof(DWORD);
    return TRUE;
  }
  if (level == WINHTTP_QUERY_LOCATION && redirecting()) {
    return copyHeader(fake.redirects[fake.requests - 1], buffer, size);
  }
  ::SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
  return FALSE;
}
inline BOOL WINAPI queryAuthSchemes(HINTERNET, LPDWORD supported, LPDWORD first, LPDWORD target) {
  if (!current()->challengeLeft) {
    ::SetLastError(ERROR_INVALID_OPERATION);
    return FALSE;
  }
  *supported = *first = WINHTTP_AUTH_SCHEME_BASIC;
  *target = WINHTTP_AUTH_TARGET_PROXY;
  return TRUE;
}
inline BOOL WINAPI setCredentials(HINTERNET, DWORD target, DWORD scheme, LPCWSTR user,
                                  LPCWSTR password, LPVOID) {
  current()->calls.push_back("credentials " + std::to_string(target) + " " +
                             std::to_string(scheme) + " " + narrow(user) + ":" + narrow(password));
  return TRUE;
}
// Waits for the next byte of the body, as long as the receive limit allows.
inline BOOL waitForData() {
  FakeWinHttp& fake = *current();
  fake.waits.push_back(fake.receiveLimit);
  if (fake.trickle.count() == 0 || fake.trickle.count() > fake.receiveLimit) {
    ::SetLastError(ERROR_WINHTTP_TIMEOUT);
    return FALSE;
  }
  ::Sleep(static_cast<DWORD>(fake.trickle.count()));
  --fake.late;
  ++fake.held;
  return TRUE;
}
inline BOOL WINAPI queryDataAvailable(HINTERNET, LPDWORD available) {
  FakeWinHttp& fake = *current();
  if (fake.held == 0 && fake.late > 0 && !waitForData()) return FALSE;
  *available = static_cast<DWORD>(std::min<std::size_t>(fake.held, 8192));
  return TRUE;
}
// Returns what has arrived; a read that asks for more while more is to come
// would wait for it, in a WinHTTP that fills the buffer (Wine's does).
inline BOOL WINAPI readData(HINTERNET, LPVOID, DWORD size, LPDWORD read) {
  FakeWinHttp& fake = *current();
  if (size > fake.held && fake.late > 0) ++fake.blindReads;
  *read = static_cast<DWORD>(std::min<std::size_t>(fake.held, size));
  fake.held -= *read;
  fake.bodyRead += *read;
  return TRUE;
}
inline BOOL WINAPI closeHandle(HINTERNET handle) {
  current()->calls.push_back("close #" + std::to_string(reinterpret_cast<std::uintptr_t>(handle)));
  return TRUE;
}

}  // namespace fake_winhttp

// `fake` plays WinHTTP for whoever loads it while the returned hold lives.
inline Expected<WinHttp::Hold> substituteWinHttp(FakeWinHttp& fake) {
  fake_winhttp::current() = &fake;
  WinHttpApi api;
  api.open = fake_winhttp::open;
  api.connect = fake_winhttp::connect;
  api.openRequest = fake_winhttp::openRequest;
  api.setOption = fake_winhttp::setOption;
  api.queryOption = fake_winhttp::queryOption;
  api.setTimeouts = fake_winhttp::setTimeouts;
  api.setStatusCallback = fake_winhttp::setStatusCallback;
  api.addRequestHeaders = fake_winhttp::addRequestHeaders;
  api.sendRequest = fake_winhttp::sendRequest;
  api.receiveResponse = fake_winhttp::receiveResponse;
  api.queryHeaders = fake_winhttp::queryHeaders;
  api.queryAuthSchemes = fake_winhttp::queryAuthSchemes;
  api.setCredentials = fake_winhttp::setCredentials;
  api.queryDataAvailable = fake_winhttp::queryDataAvailable;
  api.readData = fake_winhttp::readData;
  api.closeHandle = fake_winhttp::closeHandle;
  return WinHttp::substitute(api);
}

inline constexpr char kFakeAddress[] =
    "https://download.tolvane.test/download/tolvane-windows-latest.zip";

// One GET of kFakeAddress with HTTPS_PROXY and NO_PROXY as given, `fake`
// playing WinHTTP; its outcome's text ("" on success). Every handle is closed
// by the time it returns.
inline std::string getAgainst(FakeWinHttp& fake, const std::string& httpsProxy,
                              const std::string& noProxy) {
  ScopedEnvironment environment;
  environment.set("HTTPS_PROXY", httpsProxy);
  environment.set("NO_PROXY", noProxy);
  Expected<WinHttp::Hold> library = substituteWinHttp(fake);
  if (!library.ok()) return library.status().error();
  HttpRequest request;
  request.url = kFakeAddress;
  request.userAgent = "Tolvane-Setup/test";
  Expected<HttpResponse> response = httpGet(request);
  return response.ok() ? std::string() : response.status().error();
}

}  // namespace tolvane::testing
