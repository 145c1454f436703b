// usage: extract_driver ARCHIVE...
//
// Extracts each archive with the installer's own extraction into a fresh
// model of a Windows file system, and prints what it left, for
// tools/zip_differential.py to hold against another ZIP reader: per archive
// a line "archive\t<path>", then "status\tok" or "status\t<error>", then
// "file\t<path>\t<size>\t<crc32>" or "folder\t<path>" for every node below
// the install folder (paths relative to it, "\" between elements).
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "extract.h"
#include "windows_model.h"

namespace {

using tolvane::kModelHome;
using tolvane::kModelInstallDir;

void report(const char* path) {
  std::ifstream file(path, std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
  tolvane::WindowsModel model(kModelInstallDir, kModelHome,
                              tolvane::WindowsModel::Options{.bytes = 256 << 20});
  tolvane::MemorySource source(archive);
  const tolvane::Status status = tolvane::extractArchive(source, kModelInstallDir, model);
  std::printf("archive\t%s\nstatus\t%s\n", path, status.ok() ? "ok" : status.error().c_str());
  for (const tolvane::WindowsModel::Entry& entry : model.contents()) {
    if (entry.path.empty()) continue;
    if (entry.folder) {
      std::printf("folder\t%s\n", entry.path.c_str());
      continue;
    }
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
                            static_cast<uInt>(entry.content.size()));
    std::printf("file\t%s\t%zu\t%08lx\n", entry.path.c_str(), entry.content.size(), crc);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) report(argv[i]);
  return 0;
}
