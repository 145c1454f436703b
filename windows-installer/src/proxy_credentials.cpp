#include "proxy_credentials.h"

#include "win32.h"

namespace tolvane {
namespace {

// The failed call's error code; never 0, which would read as success.
DWORD lastFailure() {
  const DWORD error = ::GetLastError();
  return error != 0 ? error : ERROR_WINHTTP_INTERNAL_ERROR;
}

}  // namespace

DWORD offerProxyCredentials(const WinHttpApi& api, HINTERNET request, const ProxyServer& proxy) {
  // Set on its own, although the request's other disabled features include
  // it, so that its failure is seen here, before any credentials are set.
  DWORD features = WINHTTP_DISABLE_AUTHENTICATION;
  if (!api.setOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
    return lastFailure();
  }
  if (!api.setCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                          widen(*proxy.user).c_str(), widen(proxy.password).c_str(), nullptr)) {
    return lastFailure();
  }
  return 0;
}

bool answeredThroughTunnel(const WinHttpApi& api, HINTERNET request) {
  WINHTTP_CERTIFICATE_INFO certificate{};
  DWORD size = sizeof certificate;
  if (!api.queryOption(request, WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &certificate, &size)) {
    return false;
  }
  for (LPWSTR text :
       {certificate.lpszSubjectInfo, certificate.lpszIssuerInfo, certificate.lpszProtocolName,
        certificate.lpszSignatureAlgName, certificate.lpszEncryptionAlgName}) {
    if (text != nullptr) ::LocalFree(text);
  }
  return true;
}

bool proxyChallengeAfterFailedSend(const WinHttpApi& api, HINTERNET request) {
  DWORD supported = 0, first = 0, target = 0;
  return api.queryAuthSchemes(request, &supported, &first, &target) != FALSE;
}

std::string proxyRefusal(const ProxyServer& proxy, const std::string& target, DWORD status) {
  const std::string name = "proxy " + proxy.address();
  // Some proxies (tinyproxy) refuse wrong credentials with 401, not 407.
  if (status == HTTP_STATUS_PROXY_AUTH_REQ || status == HTTP_STATUS_DENIED) {
    return name + (proxy.user ? " refused the credentials of HTTPS_PROXY"
                              : " asks for credentials that HTTPS_PROXY does not hold");
  }
  return name + " refused the connection to " + target + ": HTTP " + std::to_string(status);
}

}  // namespace tolvane
