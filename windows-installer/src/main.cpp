// Tolvane-Setup: downloads, verifies and installs 岚舟 for the current user.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "build_settings.h"
#include "decimal.h"
#include "driver.h"
#include "win32.h"

namespace {

tolvane::InstallerSettings builtInSettings() {
  namespace settings = tolvane::settings;
  tolvane::InstallerSettings result;
  result.version = settings::version;
  result.downloadURL = settings::downloadURL;
  result.expectedArchiveDigest = settings::expectedArchiveDigest;
#if TOLVANE_TEST_BUILD
  // Only the test build reads these, so that one build can be pointed at each
  // test's server and archive; the shipped build has no such input.
  auto override = [](const char* name, std::string& value) {
    if (std::string v = tolvane::environmentVariable(name); !v.empty()) value = v;
  };
  auto overrideMs = [](const char* name, std::chrono::milliseconds& value) {
    const std::optional<std::uint32_t> ms =
        tolvane::parseDecimal<std::uint32_t>(tolvane::environmentVariable(name));
    if (ms) value = std::chrono::milliseconds(*ms);
  };
  override("TOLVANE_TEST_DOWNLOAD_URL", result.downloadURL);
  override("TOLVANE_TEST_ARCHIVE_SHA256", result.expectedArchiveDigest);
  overrideMs("TOLVANE_TEST_TOTAL_TIMEOUT_MS", result.limits.total);
  overrideMs("TOLVANE_TEST_CONNECT_TIMEOUT_MS", result.limits.connect);
#endif
  return result;
}

}  // namespace

int wmain() {
  // A downloaded installer usually runs from the Downloads folder: never let
  // a DLL lying there be loaded in place of the system's.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  try {
    tolvane::runInstallation(builtInSettings());
  } catch (...) {
    // Only the failure report itself can get here (out of memory while
    // printing it); the exit status stays 0 all the same.
  }
  return 0;
}
