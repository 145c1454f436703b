#include "extraction.h"

#include <memory>
#include <string>

#include "archive_file.h"
#include "file_system.h"
#include "win32.h"

namespace tolvane {
namespace {

class DiskFile final : public OutputFile {
 public:
  DiskFile(UniqueFile file, std::string_view path) : file_(std::move(file)), path_(path) {}

  Status write(std::string_view data) override { return writeAll(file_.get(), path_, data); }

  Status close() override {
    if (!::CloseHandle(file_.release())) {
      const DWORD error = ::GetLastError();
      return operationError("close", path_, error);
    }
    return Status();
  }

 private:
  UniqueFile file_;
  std::string path_;
};

// The Win32 file system. Paths reach the system in their literal form
// ("\\?\"), already resolved, so that nothing is parsed twice and no
// MAX_PATH limit applies.
class DiskTarget final : public ExtractionTarget {
 public:
  Expected<std::string> fullPath(std::string_view path) override { return absolutePath(path); }

  Status makeFolder(std::string_view path) override { return createDirectories(path); }

  Expected<std::unique_ptr<OutputFile>> createFile(std::string_view path, bool readOnly) override {
    Expected<UniqueFile> created =
        tolvane::createFile(path, literalPathName(path), GENERIC_WRITE,
                            readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
    if (!created.ok()) return created.status();
    return std::unique_ptr<OutputFile>(new DiskFile(std::move(created.value()), path));
  }
};

}  // namespace

Status extractZip(std::string_view archivePath, std::string_view destDir,
                  const ExtractionProgress& progress) {
  Expected<std::unique_ptr<ArchiveFile>> archive = ArchiveFile::open(archivePath);
  if (!archive.ok()) return archive.status();
  DiskTarget target;
  return extractArchive(*archive.value(), destDir, target, ExtractionHooks{progress, {}});
}

}  // namespace tolvane
