#include "program_search.h"

#include "locations.h"
#include "win32.h"

namespace tolvane {
namespace {

std::vector<std::string_view> splitList(std::string_view list) {
  std::vector<std::string_view> items;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) items.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "C:\dir" or "\\server\share\dir". "C:dir" and "\dir" depend on the current
// directory of a drive, so they count as relative.
bool isAbsolute(std::string_view dir) {
  if (dir.size() >= 3 && isDriveLetter(dir[0]) && dir[1] == ':' && isSeparator(dir[2])) return true;
  return dir.size() >= 3 && isSeparator(dir[0]) && isSeparator(dir[1]) && !isSeparator(dir[2]);
}

// PATH may quote an entry, typically one with a ';' or blanks in it.
std::string_view withoutQuotes(std::string_view entry) {
  if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') {
    return entry.substr(1, entry.size() - 2);
  }
  return entry;
}

bool hasExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot + 1 < name.size();
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithIgnoringCase(std::string_view text, std::string_view lowerSuffix) {
  if (text.size() < lowerSuffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - lowerSuffix.size());
  for (size_t i = 0; i < lowerSuffix.size(); ++i) {
    if (lowerAscii(tail[i]) != lowerSuffix[i]) return false;
  }
  return true;
}

// CreateProcessW runs a .bat or .cmd through cmd.exe, which reads the command
// line by rules of its own: the standard argument quoting would not hold, and
// text from the user's folder names could run as commands. Only images the
// system starts itself count as found.
bool isProgramImage(std::string_view path) {
  return endsWithIgnoringCase(path, ".exe") || endsWithIgnoringCase(path, ".com");
}

bool isExistingFile(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::vector<std::string> programCandidates(std::string_view name, std::string_view pathList,
                                           std::string_view extensionList) {
  const std::vector<std::string_view> extensions = splitList(extensionList);
  std::vector<std::string> candidates;
  for (const std::string_view entry : splitList(pathList)) {
    const std::string_view dir = withoutQuotes(entry);
    if (!isAbsolute(dir)) continue;
    const std::string base = joinPath({dir, name});
    if (hasExtension(name)) candidates.push_back(base);
    for (const std::string_view extension : extensions) {
      // "EXE" in PATHEXT means ".EXE", as the command prompt reads it.
      candidates.push_back(extension.front() == '.' ? base + std::string(extension)
                                                    : base + '.' + std::string(extension));
    }
  }
  return candidates;
}

Expected<std::string> findProgram(std::string_view name, std::string_view pathList,
                                  std::string_view extensionList) {
  for (const std::string& candidate : programCandidates(name, pathList, extensionList)) {
    if (isProgramImage(candidate) && isExistingFile(candidate)) return candidate;
  }
  return operationError("find", name, ERROR_FILE_NOT_FOUND);
}

Expected<std::string> findProgramOnPath(std::string_view name) {
  std::string extensions = environmentVariable("PATHEXT");
  if (extensions.empty()) extensions = kDefaultPathExtensions;
  return findProgram(name, environmentVariable("PATH"), extensions);
}

}  // namespace tolvane
