#include "locations.h"

#include <vector>

#include "path.h"
#include "win32.h"

namespace tolvane {

Expected<std::string> defaultInstallDir() {
  const std::string localAppData = environmentVariable("LOCALAPPDATA");
  if (!localAppData.empty()) return joinPath({localAppData, "Tolvane"});
  const std::string home = environmentVariable("USERPROFILE");
  if (home.empty()) return Status::failure("%userprofile% is not defined");
  return joinPath({home, "AppData", "Local", "Tolvane"});
}

Expected<std::string> userTempDir() {
  // GetTempPath2W gives SYSTEM processes a private folder; older systems (and
  // Wine) lack it, so it is looked up rather than imported.
  using GetTempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const auto getTempPath2 = reinterpret_cast<GetTempPathFunction>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  const GetTempPathFunction getTempPath = getTempPath2 ? getTempPath2 : &::GetTempPathW;

  std::vector<wchar_t> buffer(MAX_PATH + 2);
  for (;;) {
    const DWORD length = getTempPath(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) {
      // Never a relative path instead: the archive would land in whatever
      // folder the installer was started from.
      const DWORD error = ::GetLastError();
      return Status::failure("GetTempPath: " + systemErrorText(error));
    }
    // Too small a buffer: the length is the size needed, terminator included.
    if (length >= buffer.size()) {
      buffer.resize(length + 1);
      continue;
    }
    std::string dir = narrow(std::wstring_view(buffer.data(), length));
    if (!isDriveRoot(dir) && dir.back() == '\\') dir.pop_back();
    return dir;
  }
}

Expected<std::string> archivePath() {
  Expected<std::string> temp = userTempDir();
  if (!temp.ok()) return temp.status();
  return joinPath({temp.value(), kArchiveFileName});
}

std::string executablePath(std::string_view installDir) {
  return joinPath({installDir, kExecutableName});
}

}  // namespace tolvane
