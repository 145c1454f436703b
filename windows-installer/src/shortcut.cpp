/*
 * Makes a desktop link by building a one-line PowerShell script for WScript.Shell and running
 * powershell, found on PATH, with it until it exits. shortcutScript quotes each of the three
 * values and splices it into the template; createDesktopShortcut works out the link's path, builds
 * the command line and turns a failed start or a nonzero exit status into a failure.
 */
#include "shortcut.h"

#include <vector>

#include "command_line.h"
#include "path.h"
#include "process.h"
#include "program_search.h"
#include "win32.h"

namespace tolvane {
namespace {

// Three slots, filled in order: shortcut path, target path, working directory.
constexpr std::wstring_view kScriptTemplate =
    L"$s=(New-Object -COM WScript.Shell).CreateShortcut('%s');$s.TargetPath='%s';"
    L"$s.WorkingDirectory='%s';$s.Save()";

}  // namespace

std::wstring shortcutScript(std::string_view shortcutPath, std::string_view targetPath,
                            std::string_view workingDir) {
  const std::wstring values[] = {quotePowerShellLiteral(widen(shortcutPath)),
                                 quotePowerShellLiteral(widen(targetPath)),
                                 quotePowerShellLiteral(widen(workingDir))};
  std::wstring script;
  size_t start = 0;
  for (const std::wstring& value : values) {
    // Each value goes into the next "%s" after the previous one; the template holds exactly three,
    // one per value, so find always succeeds here, and the text after the last slot is appended
    // once the loop ends.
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
  // Without a home folder there is no desktop to put the link in, so this step succeeds without
  // doing anything.
  if (home.empty()) return Status();
  const std::string shortcutPath = joinPath({home, "Desktop", kShortcutFileName});

  const Expected<std::string> powershell = findProgramOnPath("powershell");
  if (!powershell.ok()) return powershell.status();
  const std::string& program = powershell.value();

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
  // A nonzero exit counts as failure even though the process ran; the message names the program
  // and the status, such as "exit status 1".
  if (exitStatus.value() != 0) {
    return Status::failure("run " + program + ": exit status " +
                           std::to_string(exitStatus.value()));
  }
  return Status();
}

}  // namespace tolvane
