#include "download.h"

#include <windows.h>
#include <gtest/gtest.h>

namespace tolvane {
namespace {

// The extraction runs after the download: WinHTTP, BCrypt and what they load
// must not stay in the process once the download step has ended, whatever
// its outcome.
TEST(DownloadStep, ReleasesWinHttpAndBCryptWhenItEnds) {
  DownloadRequest request;
  request.url = "https://";  // fails once both libraries are loaded
  request.archivePath = "unused.zip";
  request.userAgent = "Tolvane-Setup/test";
  const Status status = download(request);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(::GetModuleHandleW(L"winhttp.dll"), nullptr);
  EXPECT_EQ(::GetModuleHandleW(L"bcrypt.dll"), nullptr);
}

}  // namespace
}  // namespace tolvane
