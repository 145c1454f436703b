// Arbitrary arguments (UTF-16 code units, NUL separating them: a command line
// cannot hold a NUL) quoted into a Windows command line read back, by the
// documented argument rules, to exactly the same list; each one quoted for a
// single-quoted PowerShell string reads back to itself, and the string ends
// exactly where the quoting closes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "argument_rules.h"
#include "command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::wstring> arguments;
  if (size >= 2) arguments.emplace_back();
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const wchar_t unit = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) {
      arguments.emplace_back();
    } else {
      arguments.back() += unit;
    }
  }

  const std::wstring commandLine = tolvane::windowsCommandLine(arguments);
  if (tolvane::testing::splitDocumentedArguments(commandLine) != arguments) std::abort();

  for (const std::wstring& argument : arguments) {
    const std::wstring script = L"'" + tolvane::quotePowerShellLiteral(argument) + L"'";
    std::size_t end = 0;
    if (tolvane::testing::readPowerShellLiteral(script, end) != argument) std::abort();
    if (end != script.size()) std::abort();
  }
  return 0;
}
