#include "winhttp_api.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(WinHttpApi, LoadsItsTable) { EXPECT_TRUE(WinHttp::acquire().ok()); }

// The user reads the reason after the address: it must say something, even
// where winhttp.dll has no message table (Wine).
TEST(WinHttpErrorText, IsNeverEmptyNorABareNumber) {
  const DWORD common[] = {ERROR_WINHTTP_TIMEOUT,
                          ERROR_WINHTTP_NAME_NOT_RESOLVED,
                          ERROR_WINHTTP_CANNOT_CONNECT,
                          ERROR_WINHTTP_CONNECTION_ERROR,
                          ERROR_WINHTTP_SECURE_FAILURE,
                          ERROR_WINHTTP_SECURE_INVALID_CA,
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
  // A code without a text of ours: the system's message, else the bare code.
  EXPECT_TRUE(winHttpFallbackText(12999).empty());
  const std::string unknown = winHttpErrorText(12999);
  EXPECT_TRUE(unknown == "WinHTTP error 12999" ||
              (!unknown.empty() && unknown.find("12999") == std::string::npos))
      << unknown;
  // Socket errors passed through read as the WinHTTP error they stand for.
  EXPECT_EQ(winHttpErrorText(WSAETIMEDOUT), winHttpErrorText(ERROR_WINHTTP_TIMEOUT));
  EXPECT_EQ(winHttpErrorText(WSAECONNRESET), winHttpErrorText(ERROR_WINHTTP_CONNECTION_ERROR));
}

}  // namespace
}  // namespace tolvane
