// Where the user and password of HTTPS_PROXY may travel: to the proxy, with
// the request that opens the tunnel, and nowhere else. Everything the
// installer does with them is here.
//
// The download server sits behind the tunnel, and WinHTTP has no switch that
// sends credentials to one target and never to the other. So:
//  - the credentials are set once, as Basic credentials for the proxy, before
//    the request is first sent; WinHTTP sends Basic credentials set with
//    WinHttpSetCredentials before WinHttpSendRequest pre-emptively
//    ("Authentication in WinHTTP", Preemptive Authorization). Whether it
//    still does with automatic authentication off, no source says and Wine
//    cannot show: proxy_credentials_windows_test.cpp settles it on Windows;
//  - WinHTTP's automatic authentication is off on every request
//    (WINHTTP_OPTION_DISABLE_FEATURE with WINHTTP_DISABLE_AUTHENTICATION,
//    "Option Flags"): otherwise WinHTTP answers a 401 or 407 that the server
//    sends through the tunnel with the credentials it holds;
//  - the installer never answers a challenge itself. A 401 or 407 that comes
//    through the tunnel is the server's status; one that comes from the proxy
//    fails the download with a text that names the proxy, never the password.
//    So does any other refusal of the tunnel (a 403, a 502): the server was
//    never reached, and its status must not be blamed for it.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <string>

#include "proxy.h"
#include "winhttp_api.h"

namespace tolvane {

// Turns automatic authentication off on `request` and sets the user and
// password of `proxy` as its Basic credentials for the proxy. Call before the
// request is first sent. Returns 0, or the system's error code when either
// cannot be done; the credentials are then not set, and a request that could
// answer the server with them must not go out. `proxy.user` must be set.
[[nodiscard]] DWORD offerProxyCredentials(const WinHttpApi& api, HINTERNET request,
                                          const ProxyServer& proxy);

// True when the answer on `request` came through a TLS session with the
// download server, that is from inside the tunnel: WinHTTP then holds the
// server's certificate (WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT). An
// answer without one came from the proxy, which refused to open the tunnel.
bool answeredThroughTunnel(const WinHttpApi& api, HINTERNET request);

// True when a request whose send failed holds a demand for credentials.
// Nothing but the proxy can have answered before the tunnel stood: some
// WinHTTP builds read the proxy's refusal of the tunnel and then fail the TLS
// handshake on what follows it.
bool proxyChallengeAfterFailedSend(const WinHttpApi& api, HINTERNET request);

// Why the proxy answered `status` to the CONNECT for `target` ("host:port"):
// for a 401 or 407, it wants credentials that HTTPS_PROXY does not hold, or
// it refused those it holds; for any other status, it refused the connection.
// Names the proxy's address only, never its credentials.
std::string proxyRefusal(const ProxyServer& proxy, const std::string& target, DWORD status);

}  // namespace tolvane
