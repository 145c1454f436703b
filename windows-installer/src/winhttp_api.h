// WinHTTP, loaded from System32 and called through this table (see
// system_library.h), with the owning handle type and its error texts.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <string>

#include "status.h"
#include "system_library.h"
#include "win32.h"

namespace tolvane {

struct WinHttpApi {
  static Status load(UniqueModule& module, WinHttpApi& api);

  decltype(&::WinHttpOpen) open = nullptr;
  decltype(&::WinHttpConnect) connect = nullptr;
  decltype(&::WinHttpOpenRequest) openRequest = nullptr;
  decltype(&::WinHttpSetOption) setOption = nullptr;
  decltype(&::WinHttpQueryOption) queryOption = nullptr;
  decltype(&::WinHttpSetTimeouts) setTimeouts = nullptr;
  decltype(&::WinHttpSetStatusCallback) setStatusCallback = nullptr;
  decltype(&::WinHttpAddRequestHeaders) addRequestHeaders = nullptr;
  decltype(&::WinHttpSendRequest) sendRequest = nullptr;
  decltype(&::WinHttpReceiveResponse) receiveResponse = nullptr;
  decltype(&::WinHttpQueryHeaders) queryHeaders = nullptr;
  decltype(&::WinHttpQueryAuthSchemes) queryAuthSchemes = nullptr;
  decltype(&::WinHttpSetCredentials) setCredentials = nullptr;
  decltype(&::WinHttpQueryDataAvailable) queryDataAvailable = nullptr;
  decltype(&::WinHttpReadData) readData = nullptr;
  decltype(&::WinHttpCloseHandle) closeHandle = nullptr;
};

// WinHTTP while an exchange holds it.
using WinHttp = HeldLibrary<WinHttpApi>;

void closeInternetHandle(HINTERNET handle);
using UniqueInternet = UniqueHandle<HINTERNET, closeInternetHandle>;

// The reason for a WinHTTP error code: winhttp.dll's own message where it has
// one (while the library is held), else a short English text for the common codes, else "WinHTTP
// error N".
std::string winHttpErrorText(DWORD code);

// The English text used where winhttp.dll has no message; empty when none.
std::string winHttpFallbackText(DWORD code);

}  // namespace tolvane
