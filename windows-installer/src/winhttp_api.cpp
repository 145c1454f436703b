/*
 * Fills the WinHTTP function table by export name, closes internet handles through it, and turns
 * WinHTTP error codes into text. Closing and message lookup use the library only while
 * WinHttp::held() returns a hold. Otherwise no handle is closed, and texts come from the built-in
 * fallbacks or the system.
 */
#include "winhttp_api.h"

#include <winerror.h>

#include "system_library.h"

namespace tolvane {

Status WinHttpApi::load(UniqueModule& module, WinHttpApi& api) {
  // Each pair names an export and the member it fills, so a new member needs its pair here.
  return loadEntryPoints(L"winhttp.dll", module,
                         {{"WinHttpOpen", api.open},
                          {"WinHttpConnect", api.connect},
                          {"WinHttpOpenRequest", api.openRequest},
                          {"WinHttpSetOption", api.setOption},
                          {"WinHttpQueryOption", api.queryOption},
                          {"WinHttpSetTimeouts", api.setTimeouts},
                          {"WinHttpSetStatusCallback", api.setStatusCallback},
                          {"WinHttpAddRequestHeaders", api.addRequestHeaders},
                          {"WinHttpSendRequest", api.sendRequest},
                          {"WinHttpReceiveResponse", api.receiveResponse},
                          {"WinHttpQueryHeaders", api.queryHeaders},
                          {"WinHttpQueryAuthSchemes", api.queryAuthSchemes},
                          {"WinHttpSetCredentials", api.setCredentials},
                          {"WinHttpQueryDataAvailable", api.queryDataAvailable},
                          {"WinHttpReadData", api.readData},
                          {"WinHttpCloseHandle", api.closeHandle}});
}

void closeInternetHandle(HINTERNET handle) {
  // Handles exist only while the library is held.
  if (const WinHttp::Hold library = WinHttp::held()) library->api().closeHandle(handle);
}

std::string winHttpFallbackText(DWORD code) {
  // The two secure-channel failures share a text, as do an invalid certificate and one of the
  // wrong usage, and a failed redirect reads as too many redirects.
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection with the server was reset";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "secure channel failure";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "secure channel failure";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the certificate is not issued by a trusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the certificate is for another host name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "the certificate has been revoked";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return "the certificate's revocation could not be checked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return "the server's certificate is invalid";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "too many redirects";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's response is invalid";
    case ERROR_WINHTTP_INVALID_URL:
      return "the address is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the address's scheme is not supported";
    default:
      // An empty result makes winHttpErrorText give a numbered text instead.
      return {};
  }
}

std::string winHttpErrorText(DWORD code) {
  // Some WinHTTP builds (Wine's) pass socket errors through as they are.
  switch (code) {
    case WSAETIMEDOUT:
      code = ERROR_WINHTTP_TIMEOUT;
      break;
    case WSAECONNRESET:
    case WSAECONNABORTED:
      code = ERROR_WINHTTP_CONNECTION_ERROR;
      break;
    case WSAECONNREFUSED:
      code = ERROR_WINHTTP_CANNOT_CONNECT;
      break;
    default:
      break;
  }
  if (const WinHttp::Hold library = WinHttp::held()) {
    // The module's own message wins over the fallback texts.
    if (std::optional<std::string> text = systemMessage(code, library->module())) return *text;
  }
  // Codes outside WinHTTP's range (socket, file) are the system's.
  if (code < WINHTTP_ERROR_BASE || code >= WINHTTP_ERROR_BASE + 1000) return systemErrorText(code);
  std::string fallback = winHttpFallbackText(code);
  return fallback.empty() ? "WinHTTP error " + std::to_string(code) : fallback;
}

}  // namespace tolvane
