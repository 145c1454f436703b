// Windows libraries that are not "known DLLs" (WinHTTP, BCrypt) are loaded
// from System32 only and called through tables of entry points, so that the
// executable does not import them and a DLL of the same name planted beside
// the installer (the Downloads folder) is never loaded.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <utility>

#include "status.h"
#include "win32.h"

namespace tolvane {

// Loads `name` from the System32 directory, nowhere else.
Expected<UniqueModule> loadSystemLibrary(const wchar_t* name);

// One entry point to look up: its exported name and where to store it.
class EntryPoint {
 public:
  template <typename Function>
  EntryPoint(const char* name, Function*& slot)
      : name_(name), slot_(reinterpret_cast<void**>(&slot)) {}

  const char* name() const { return name_; }
  void set(FARPROC address) const { *slot_ = reinterpret_cast<void*>(address); }

 private:
  const char* name_;
  void** slot_;
};

// Loads `file` from System32 into `module` and fills every slot from it;
// fails with the load error or naming the first entry point missing.
Status loadEntryPoints(const wchar_t* file, UniqueModule& module,
                       std::initializer_list<EntryPoint> entryPoints);

}  // namespace tolvane
