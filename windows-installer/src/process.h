// Child processes: started by full path (the system never searches for the
// program), with standard input, output and error on the null device.
#pragma once

#include <string>
#include <string_view>

#include "status.h"
#include "win32.h"

namespace tolvane {

// Starts `application` (a full path) with `commandLine` as its command line,
// inheriting the environment and working directory; returns the process.
Expected<UniqueKernelHandle> startProcess(std::string_view application,
                                          const std::wstring& commandLine);

// Starts `application` and waits for it; returns its exit status.
Expected<DWORD> runToCompletion(std::string_view application, const std::wstring& commandLine);

}  // namespace tolvane
