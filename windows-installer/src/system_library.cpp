#include "system_library.h"

#include <string>

namespace tolvane {

Expected<UniqueModule> loadSystemLibrary(const wchar_t* name) {
  UniqueModule module(::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!module) {
    const DWORD error = ::GetLastError();
    return operationError("load", narrow(name), error);
  }
  return module;
}

Status resolveEntryPoints(HMODULE module, const char* library,
                          std::initializer_list<EntryPoint> entryPoints) {
  for (const EntryPoint& entry : entryPoints) {
    const FARPROC address = ::GetProcAddress(module, entry.name());
    if (address == nullptr) {
      const DWORD error = ::GetLastError();
      return operationError("load", std::string(library) + "!" + entry.name(), error);
    }
    entry.set(address);
  }
  return {};
}

}  // namespace tolvane
