/*
 * Starts child processes by full path, with the null device as their standard input, output and
 * error and as the only handle they inherit. startProcess opens NUL as an inheritable handle and
 * builds a one-entry attribute list that limits inheritance to it. Both go to CreateProcessW
 * through STARTUPINFOEXW, and the caller gets the process handle. runToCompletion starts a
 * process, waits for it without a timeout and returns its exit code.
 */
#include "process.h"

#include <memory>

namespace tolvane {
namespace {

// The list must be torn down with DeleteProcThreadAttributeList before its raw storage is freed
// with operator delete, matching the operator new in inheritOnly.
struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    ::DeleteProcThreadAttributeList(list);
    ::operator delete(list);
  }
};
using UniqueAttributeList =
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>;

// An attribute list that lets the child inherit `*handle` and nothing else:
// without it, every inheritable handle of the installer (its own standard
// handles among them) would stay open in a program that outlives it.
Expected<UniqueAttributeList> inheritOnly(HANDLE* handle) {
  // This first call, with a null list, only reports in `size` the bytes needed for one attribute;
  // its failure is expected and ignored.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto* raw = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::operator new(size));
  // On failure the list was never initialised, so only its memory is freed.
  if (!::InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
    const DWORD error = ::GetLastError();
    ::operator delete(raw);
    return operationError("start", "attribute list", error);
  }
  UniqueAttributeList list(raw);
  if (!::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle,
                                   sizeof(*handle), nullptr, nullptr)) {
    return operationError("start", "attribute list", ::GetLastError());
  }
  return list;
}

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

  // The attribute list keeps the address of `inherited`, not its value, so this local must live
  // until CreateProcessW has returned.
  HANDLE inherited = nul.get();
  Expected<UniqueAttributeList> attributes = inheritOnly(&inherited);
  if (!attributes.ok()) return attributes.status();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul.get();
  startup.StartupInfo.hStdOutput = nul.get();
  startup.StartupInfo.hStdError = nul.get();
  startup.lpAttributeList = attributes.value().get();

  const std::wstring wideApplication = widen(application);
  std::wstring mutableCommandLine = commandLine;  // CreateProcessW may write into it
  PROCESS_INFORMATION info{};
  // Inheritance must be TRUE for the handle list to apply at all; the list then narrows it to NUL
  // alone.
  if (!::CreateProcessW(wideApplication.c_str(), mutableCommandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
    return operationError("start", application, ::GetLastError());
  }
  // Wrapped only so that the thread handle is closed on return; the caller gets just the process.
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
