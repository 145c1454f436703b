/*
 * Loads a library from System32 only and fills a caller's table of function pointers from its
 * exports, reporting the first failure as text.
 */
#include "system_library.h"

#include <string>

namespace tolvane {

Expected<UniqueModule> loadSystemLibrary(const wchar_t* name) {
  UniqueModule module(::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!module) {
    // Read at once, before narrow or any other call can change the thread's last error.
    const DWORD error = ::GetLastError();
    return operationError("load", narrow(name), error);
  }
  return module;
}

Status loadEntryPoints(const wchar_t* file, UniqueModule& module,
                       std::initializer_list<EntryPoint> entryPoints) {
  Expected<UniqueModule> loaded = loadSystemLibrary(file);
  if (!loaded.ok()) return loaded.status();
  // The module is stored before the lookups, so when an export is missing it stays loaded in the
  // caller's module and the slots filled earlier keep their addresses.
  module = std::move(loaded.value());
  for (const EntryPoint& entry : entryPoints) {
    const FARPROC address = ::GetProcAddress(module.get(), entry.name());
    if (address == nullptr) {
      const DWORD error = ::GetLastError();
      return operationError("load", narrow(file) + "!" + entry.name(), error);
    }
    entry.set(address);
  }
  return Status();
}

}  // namespace tolvane
