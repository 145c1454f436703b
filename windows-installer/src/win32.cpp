/*
 * Wraps the Win32 calls that cross between UTF-8 and UTF-16. widen and narrow first measure the
 * result and then fill it in a second call. systemMessage and systemErrorText turn error codes
 * into one-line UTF-8 texts, from which operationError builds failures. environmentVariable reads
 * a variable through a buffer grown to the size the system reports.
 */
#include "win32.h"

#include <vector>

namespace tolvane {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Without MB_ERR_INVALID_CHARS, invalid sequences turn into U+FFFD.
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // The input length is explicit, so no terminator is counted and the string holds exactly the
  // converted units. A failed first call gives 0, and so an empty result.
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), utf8.data(), size,
                        nullptr, nullptr);
  return utf8;
}

std::optional<std::string> systemMessage(DWORD code, HMODULE module) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  flags |= module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (length != 0 && buffer != nullptr) text.assign(buffer, length);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text, and LocalFree releases it
  // even when the length is 0.
  if (buffer != nullptr) ::LocalFree(buffer);

  // Messages end in a line break: "Access is denied.\r\n" becomes "Access is denied".
  text = text.substr(0, text.find_first_of(L"\r\n"));
  while (!text.empty() && (text.back() == L' ' || text.back() == L'.')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return narrow(text);
}

std::string systemErrorText(DWORD code, HMODULE module) {
  // Example: a code with no text, 12345, gives "error 12345".
  return systemMessage(code, module).value_or("error " + std::to_string(code));
}

Status operationError(std::string_view op, std::string_view path, DWORD code) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += systemErrorText(code);
  return Status::failure(std::move(text));
}

std::string environmentVariable(std::string_view name) {
  const std::wstring wideName = widen(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), buffer.data(),
                                                   static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};  // unset, or set to the empty text
    // A length below the buffer size excludes the terminator and means the value fit. Otherwise
    // the length is the size needed, and the loop retries, because the variable may grow between
    // calls.
    if (length < buffer.size()) return narrow(std::wstring_view(buffer.data(), length));
    buffer.resize(length);  // too small: length is the size needed
  }
}

}  // namespace tolvane
