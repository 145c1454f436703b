// The Win32 boundary shared by every unit: UTF-8/UTF-16 conversion, system
// error texts, environment variables and owning handle types.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "status.h"

namespace tolvane {

// UTF-8 to UTF-16 for texts handed to the system; invalid bytes become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 from the system to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// The system's description of `code`, looked up in `module`'s message table
// (the system's own when null): first line only, trailing blanks and dots
// removed. Nothing where the table has no text for it.
std::optional<std::string> systemMessage(DWORD code, HMODULE module = nullptr);

// systemMessage, or "error N" where the system has no text: never empty.
std::string systemErrorText(DWORD code, HMODULE module = nullptr);

// "op path: reason", the form of every failed file or process operation.
Status operationError(std::string_view op, std::string_view path, DWORD code);

// The value of an environment variable; an unset variable reads as empty.
std::string environmentVariable(std::string_view name);

// Owns one handle and closes it exactly once. `Invalid` is the handle's
// "no handle" value as an integer, since Windows uses both 0 and -1.
template <typename T, auto Close, std::intptr_t Invalid = 0>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(T handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  static T invalid() { return reinterpret_cast<T>(Invalid); }
  T get() const { return handle_; }
  explicit operator bool() const { return handle_ != invalid(); }

  T release() { return std::exchange(handle_, invalid()); }
  void reset(T handle = invalid()) {
    if (handle_ != invalid()) Close(handle_);
    handle_ = handle;
  }

 private:
  T handle_ = invalid();
};

using UniqueFile = UniqueHandle<HANDLE, ::CloseHandle, -1>;      // CreateFileW
using UniqueKernelHandle = UniqueHandle<HANDLE, ::CloseHandle>;  // processes, threads
using UniqueModule = UniqueHandle<HMODULE, ::FreeLibrary>;

}  // namespace tolvane
