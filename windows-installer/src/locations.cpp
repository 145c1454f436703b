#include "locations.h"

#include <vector>

#include "win32.h"

namespace tolvane {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the leading drive ("C:") or share ("\\server\share") prefix.
size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0])) return 2;
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    size_t i = 2;
    while (i < path.size() && !isSeparator(path[i])) ++i;  // server
    if (i >= path.size()) return path.size();
    ++i;
    if (i >= path.size() || isSeparator(path[i])) return i - 1;  // no share: just \\server
    while (i < path.size() && !isSeparator(path[i])) ++i;        // share
    return i;
  }
  return 0;
}

std::string withBackslashes(std::string_view path) {
  std::string result(path);
  for (char& c : result) {
    if (c == '/') c = '\\';
  }
  return result;
}

}  // namespace

std::string canonicalPath(std::string_view path) {
  const size_t volume = volumeLength(path);
  const std::string prefix = withBackslashes(path.substr(0, volume));
  const std::string_view rest = path.substr(volume);
  const bool rooted = !rest.empty() && isSeparator(rest.front());
  const bool isShare = volume > 2;  // a share is always rooted

  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    const std::string_view element = rest.substr(start, end - start);
    if (element.empty() || element == ".") {
      // nothing
    } else if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted && !isShare) {
        elements.push_back(element);  // stays at the start of a relative path
      }                               // else: dropped at the root
    } else {
      elements.push_back(element);
    }
    start = end + 1;
  }

  std::string result = prefix;
  if (rooted || (isShare && !elements.empty())) result += '\\';
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) result += '\\';
    result += elements[i];
  }
  if (elements.empty() && !rooted && !isShare) result += '.';
  return result;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool first = true;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!first && joined.back() != ':') joined += '\\';
    joined += element;
    first = false;
  }
  if (joined.empty()) return joined;
  return canonicalPath(joined);
}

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
    const bool driveRoot = dir.size() == 3 && dir[1] == ':';
    if (!driveRoot && dir.back() == '\\') dir.pop_back();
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
