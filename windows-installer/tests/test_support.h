// What the unit tests share: a temporary folder of their own and environment
// variables put back as they were.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "win32.h"

namespace tolvane::testing {

// Sets environment variables for one test and restores every one it touched.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
  }

  // An empty value unsets the variable.
  void set(const std::string& name, const std::string& value) {
    saved_.emplace_back(name, environmentVariable(name));
    put(name, value);
  }

 private:
  static void put(const std::string& name, const std::string& value) {
    ::SetEnvironmentVariableW(widen(name).c_str(), value.empty() ? nullptr : widen(value).c_str());
  }

  std::vector<std::pair<std::string, std::string>> saved_;
};

// A new, empty folder below the system's temporary folder, removed with all
// it holds (long paths included) when the test ends.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& name) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    path_ = std::filesystem::path(std::wstring(temp, length)) /
            widen("tolvane-" + name + "-" + std::to_string(::GetCurrentProcessId()));
    std::error_code ignored;
    std::filesystem::remove_all(literal(), ignored);
    std::filesystem::create_directories(path_);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(literal(), ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string text() const { return narrow(path_.wstring()); }
  std::string file(const std::string& relative) const {
    return narrow((path_ / widen(relative)).wstring());
  }

 private:
  std::filesystem::path literal() const { return L"\\\\?\\" + path_.wstring(); }

  std::filesystem::path path_;
};

}  // namespace tolvane::testing
