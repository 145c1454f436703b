// Windows libraries that are not "known DLLs" (WinHTTP, BCrypt) are loaded
// from System32 only and called through tables of entry points, so that the
// executable does not import them and a DLL of the same name planted beside
// the installer (the Downloads folder) is never loaded.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <memory>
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

// A library with its table `Api` of entry points, loaded while someone holds
// it: a step that loads it releases it, and what it pulled in, when it ends.
// `Api` has `static Status load(UniqueModule&, Api&)`.
template <typename Api>
class HeldLibrary {
 public:
  using Hold = std::shared_ptr<const HeldLibrary>;

  // The library, loaded now unless someone holds it already.
  static Expected<Hold> acquire() {
    if (Hold held = current().lock()) return held;
    auto library = std::make_shared<HeldLibrary>();
    if (Status status = Api::load(library->module_, library->api_); !status.ok()) return status;
    current() = library;
    return Hold(std::move(library));
  }

  // The library while someone holds it; null otherwise.
  static Hold held() { return current().lock(); }

  // `api` in place of the library, for whoever acquires it while the
  // returned hold lives: tests play the library's part with it. Fails when
  // the library is held already.
  static Expected<Hold> substitute(const Api& api) {
    if (current().lock()) return Status::failure("the library is in use");
    auto library = std::make_shared<HeldLibrary>();
    library->api_ = api;
    current() = library;
    return Hold(std::move(library));
  }

  const Api& api() const { return api_; }
  HMODULE module() const { return module_.get(); }

 private:
  static std::weak_ptr<const HeldLibrary>& current() {
    static std::weak_ptr<const HeldLibrary> library;
    return library;
  }

  UniqueModule module_;  // freed last
  Api api_;
};

}  // namespace tolvane
