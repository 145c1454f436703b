#include "console.h"

#include <string>

#include "win32.h"

namespace tolvane {
namespace {

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r'; }

void writeBytes(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return;  // nowhere left to report to
    }
    bytes.remove_prefix(written);
  }
}

void writeConsole(HANDLE handle, std::wstring_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

// True when reading may stop: a line feed or a character that is not blank.
bool endsWait(wchar_t c) { return c == L'\n' || !isBlank(c); }

// Keys pressed while the installer was busy must not end the wait before the
// user has seen what it waits for (and taken the screenshot a failure asks
// for). A console that takes keys in from its terminal only when asked (Wine's)
// holds them outside its buffer until someone waits on it: the short wait lets
// them arrive (it may time out all the same), so that the flush reaches them.
void discardTypedAhead(HANDLE input) {
  constexpr DWORD kSettleMs = 50;
  for (int round = 0; round < 20; ++round) {
    (void)::WaitForSingleObject(input, kSettleMs);
    DWORD pending = 0;
    if (!::GetNumberOfConsoleInputEvents(input, &pending) || pending == 0) return;
    if (!::FlushConsoleInputBuffer(input)) return;
  }
}

void waitOnConsole(HANDLE input) {
  wchar_t buffer[256];
  for (;;) {
    DWORD read = 0;
    if (!::ReadConsoleW(input, buffer, 256, &read, nullptr) || read == 0) return;
    for (DWORD i = 0; i < read; ++i) {
      if (endsWait(buffer[i])) return;
    }
  }
}

void waitOnStream(HANDLE input) {
  for (;;) {
    char c = 0;
    DWORD read = 0;
    if (!::ReadFile(input, &c, 1, &read, nullptr) || read == 0) return;
    if (endsWait(static_cast<unsigned char>(c))) return;
  }
}

}  // namespace

bool outputIsConsole() { return isConsole(::GetStdHandle(STD_OUTPUT_HANDLE)); }

void print(std::string_view utf8) {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  if (isConsole(output)) {
    writeConsole(output, widen(utf8));
  } else {
    writeBytes(output, utf8);
  }
}

void printLine(std::string_view utf8) {
  std::string line(utf8);
  line += '\n';
  print(line);
}

void waitForEnter() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return;
  if (isConsole(input)) {
    discardTypedAhead(input);
    waitOnConsole(input);
  } else {
    waitOnStream(input);
  }
}

}  // namespace tolvane
