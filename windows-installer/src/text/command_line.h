// Quoting of texts handed to other programs: arguments joined into a Windows
// command line, and text placed inside a single-quoted PowerShell string.
// Pure functions on UTF-16, the form in which the text reaches the system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// One argument as CommandLineToArgvW (and the C runtime) will read it back:
// enclosed in double quotes when it is empty or has a blank, tab or double
// quote, a double quote inside preceded by a backslash, and backslashes
// doubled where they precede a double quote or the closing quote.
std::wstring quoteWindowsArgument(std::wstring_view argument);

// The arguments, each quoted as above, separated by one blank.
std::wstring windowsCommandLine(const std::vector<std::wstring>& arguments);

// `text` ready to sit between single quotes in a PowerShell script: each of
// the five characters that PowerShell takes as a single quote (U+0027,
// U+2018, U+2019, U+201A, U+201B) is written twice; nothing else changes.
std::wstring quotePowerShellLiteral(std::wstring_view text);

}  // namespace tolvane
