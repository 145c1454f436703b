// The installer's only report: UTF-8 text on standard output, and the wait for
// Enter that keeps the window open until the user has read it.
#pragma once

#include <string_view>

namespace tolvane {

// True when standard output is a console window rather than a file or pipe.
bool outputIsConsole();

// Writes UTF-8 text to standard output: through WriteConsoleW in a console, so
// that Chinese shows whatever the code page; as the bytes themselves otherwise.
void print(std::string_view utf8);

// Prints `utf8` followed by a line feed.
void printLine(std::string_view utf8);

// Returns after the first line feed, the end of input, or the first character
// other than blank, tab or carriage return read from standard input. In a
// console, what was typed before the call is discarded first.
void waitForEnter();

}  // namespace tolvane
