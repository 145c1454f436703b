#include "system_library.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(SystemLibrary, LoadsFromSystem32Only) {
  EXPECT_TRUE(loadSystemLibrary(L"winhttp.dll").ok());
  EXPECT_TRUE(loadSystemLibrary(L"bcrypt.dll").ok());
  // The program's own folder is not searched: the installer lies beside this
  // test program.
  const Expected<UniqueModule> beside = loadSystemLibrary(L"Tolvane-Setup.exe");
  ASSERT_FALSE(beside.ok());
  EXPECT_EQ(beside.status().error().rfind("load Tolvane-Setup.exe: ", 0), 0u);
}

TEST(SystemLibrary, NamesAMissingEntryPoint) {
  UniqueModule module;
  void (*missing)() = nullptr;
  const Status status = loadEntryPoints(L"winhttp.dll", module, {{"NoSuchEntryPoint", missing}});
  EXPECT_EQ(status.error().rfind("load winhttp.dll!NoSuchEntryPoint: ", 0), 0u) << status.error();
  EXPECT_TRUE(module);  // the library itself loaded
}

}  // namespace
}  // namespace tolvane
