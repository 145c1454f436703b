#include "process.h"

namespace tolvane {
namespace {

// The null device, opened so that a child can inherit it as its standard handles.
UniqueFile openNullDevice() {
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  return UniqueFile(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                  0, nullptr));
}

}  // namespace

Expected<UniqueKernelHandle> startProcess(std::string_view application,
                                          const std::wstring& commandLine) {
  const UniqueFile nul = openNullDevice();
  if (!nul) return operationError("open", "NUL", ::GetLastError());

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul.get();
  startup.hStdOutput = nul.get();
  startup.hStdError = nul.get();

  const std::wstring wideApplication = widen(application);
  std::wstring mutableCommandLine = commandLine;  // CreateProcessW may write into it
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(wideApplication.c_str(), mutableCommandLine.data(), nullptr, nullptr,
                        TRUE, CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info)) {
    return operationError("start", application, ::GetLastError());
  }
  UniqueKernelHandle thread(info.hThread);
  return UniqueKernelHandle(info.hProcess);
}

Expected<DWORD> runToCompletion(std::string_view application, const std::wstring& commandLine) {
  Expected<UniqueKernelHandle> process = startProcess(application, commandLine);
  if (!process.ok()) return process.status();
  const HANDLE handle = process.value().get();
  if (::WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0) {
    return operationError("wait", application, ::GetLastError());
  }
  DWORD exitCode = 0;
  if (!::GetExitCodeProcess(handle, &exitCode)) {
    return operationError("wait", application, ::GetLastError());
  }
  return exitCode;
}

}  // namespace tolvane
