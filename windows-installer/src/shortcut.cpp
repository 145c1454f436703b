#include "shortcut.h"

#include <vector>

#include "command_line.h"
#include "locations.h"
#include "process.h"
#include "program_search.h"
#include "win32.h"

namespace tolvane {
namespace {

// Three slots, filled in order: shortcut path, target path, working directory.
constexpr std::wstring_view kScriptTemplate =
    L"$s=(New-Object -COM WScript.Shell).CreateShortcut('%s');$s.TargetPath='%s';"
    L"$s.WorkingDirectory='%s';$s.Save()";

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `suffix` is lower case.
bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (lowerAscii(tail[i]) != suffix[i]) return false;
  }
  return true;
}

// CreateProcessW runs a .bat or .cmd through cmd.exe, which reads the command
// line by rules of its own: the standard argument quoting would not hold, and
// text from the user's folder names could run as commands.
bool isProgramImage(std::string_view path) {
  return endsWithIgnoringCase(path, ".exe") || endsWithIgnoringCase(path, ".com");
}

}  // namespace

std::wstring shortcutScript(std::string_view shortcutPath, std::string_view targetPath,
                            std::string_view workingDir) {
  const std::wstring values[] = {quotePowerShellLiteral(widen(shortcutPath)),
                                 quotePowerShellLiteral(widen(targetPath)),
                                 quotePowerShellLiteral(widen(workingDir))};
  std::wstring script;
  size_t start = 0;
  for (const std::wstring& value : values) {
    const size_t slot = kScriptTemplate.find(L"%s", start);
    script.append(kScriptTemplate.substr(start, slot - start));
    script += value;
    start = slot + 2;
  }
  script.append(kScriptTemplate.substr(start));
  return script;
}

Status createDesktopShortcut(std::string_view targetPath, std::string_view workingDir) {
  const std::string home = environmentVariable("USERPROFILE");
  if (home.empty()) return Status();
  const std::string shortcutPath = joinPath({home, "Desktop", kShortcutFileName});

  const Expected<std::string> powershell = findProgramOnPath("powershell");
  if (!powershell.ok()) return powershell.status();
  const std::string& program = powershell.value();
  if (!isProgramImage(program)) return operationError("start", program, ERROR_BAD_EXE_FORMAT);

  const std::wstring commandLine = windowsCommandLine({
      widen(program),
      L"-NoProfile",
      L"-ExecutionPolicy",
      L"Bypass",
      L"-Command",
      shortcutScript(shortcutPath, targetPath, workingDir),
  });
  const Expected<DWORD> exitStatus = runToCompletion(program, commandLine);
  if (!exitStatus.ok()) return exitStatus.status();
  if (exitStatus.value() != 0) {
    return Status::failure("run " + program + ": exit status " +
                           std::to_string(exitStatus.value()));
  }
  return Status();
}

}  // namespace tolvane
