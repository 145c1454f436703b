#include "winhttp_api.h"

#include <gtest/gtest.h>

#include "system_library.h"

namespace tolvane {
namespace {

TEST(SystemLibrary, LoadsFromSystem32Only) {
  EXPECT_TRUE(loadSystemLibrary(L"winhttp.dll").ok());
  EXPECT_TRUE(loadSystemLibrary(L"bcrypt.dll").ok());
  // The program's own folder is not searched: the installer lies beside this
  // test program.
  const Expected<UniqueModule> beside = loadSystemLibrary(L"Tolvane-Setup.exe");
  ASSERT_FALSE(beside.ok());
  EXPECT_EQ(beside.status().error().rfind("load Tolvane-Setup.exe: ", 0), 0u);
}

TEST(SystemLibrary, NamesAMissingEntryPoint) {
  const Expected<UniqueModule> module = loadSystemLibrary(L"winhttp.dll");
  ASSERT_TRUE(module.ok());
  void (*missing)() = nullptr;
  const Status status =
      resolveEntryPoints(module.value().get(), "winhttp.dll", {{"NoSuchEntryPoint", missing}});
  EXPECT_EQ(status.error().rfind("load winhttp.dll!NoSuchEntryPoint: ", 0), 0u);
  EXPECT_TRUE(winHttpApi().ok());
}

// The user reads the reason after the address: it must say something, even
// where winhttp.dll has no message table (Wine).
TEST(WinHttpErrorText, IsNeverEmptyNorABareNumber) {
  const DWORD common[] = {ERROR_WINHTTP_TIMEOUT,           ERROR_WINHTTP_NAME_NOT_RESOLVED,
                          ERROR_WINHTTP_CANNOT_CONNECT,    ERROR_WINHTTP_CONNECTION_ERROR,
                          ERROR_WINHTTP_SECURE_FAILURE,    ERROR_WINHTTP_SECURE_INVALID_CA,
                          ERROR_WINHTTP_SECURE_CERT_CN_INVALID,
                          ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
                          ERROR_WINHTTP_REDIRECT_FAILED};
  for (DWORD code : common) {
    EXPECT_FALSE(winHttpFallbackText(code).empty()) << code;
    const std::string text = winHttpErrorText(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find(std::to_string(code)), std::string::npos) << code << ": " << text;
    EXPECT_NE(text.back(), '.') << code;
  }
  const std::string unknown = winHttpErrorText(12999);
  EXPECT_FALSE(unknown.empty());
  if (winHttpFallbackText(12999).empty() && unknown.find("12999") != std::string::npos) {
    EXPECT_EQ(unknown, "WinHTTP error 12999");
  }
  // Socket errors passed through read as the WinHTTP error they stand for.
  EXPECT_EQ(winHttpErrorText(WSAETIMEDOUT), winHttpErrorText(ERROR_WINHTTP_TIMEOUT));
  EXPECT_EQ(winHttpErrorText(WSAECONNRESET), winHttpErrorText(ERROR_WINHTTP_CONNECTION_ERROR));
}

}  // namespace
}  // namespace tolvane
