#include "program_search.h"

#include "ascii.h"
#include "path.h"
#include "win32.h"

namespace tolvane {
namespace {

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

// CreateProcessW runs a .bat or .cmd through cmd.exe, which reads the command
// line by rules of its own: the standard argument quoting would not hold, and
// text from the user's folder names could run as commands. Only images the
// system starts itself count as found.
bool isProgramImage(std::string_view path) {
  return endsWithIgnoringAsciiCase(path, ".exe") || endsWithIgnoringAsciiCase(path, ".com");
}

bool isExistingFile(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::vector<std::string> programCandidates(std::string_view name, std::string_view pathList,
                                           std::string_view extensionList) {
  const std::vector<std::string_view> extensions = splitList(extensionList, ';');
  std::vector<std::string> candidates;
  for (const std::string_view entry : splitList(pathList, ';')) {
    const std::string_view dir = withoutQuotes(entry);
    if (!isAbsolutePath(dir)) continue;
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
