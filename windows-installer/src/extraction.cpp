#include "extraction.h"

#include <unordered_set>
#include <vector>

#include "archive_entry.h"
#include "central_directory.h"
#include "file_system.h"
#include "library_entry.h"
#include "path.h"
#include "win32.h"
#include "zip_archive.h"

namespace tolvane {
namespace {

// Entry data goes to disk in pieces of this size, whatever the entry's size.
constexpr std::size_t kCopyChunk = 256 * 1024;

struct OpenArchive {
  ZipArchive zip;
  CentralDirectory directory;  // what the library does not report, one per library entry

  std::uint64_t size() const { return directory.entries.size(); }

  // The entry's name exactly as stored.
  std::string_view storedName(zip_uint64_t index) const {
    const auto other = directory.otherNames.find(index);
    if (other != directory.otherNames.end()) return other->second;
    const char* name = zip_get_name(zip.zip.get(), index, ZIP_FL_ENC_RAW);
    return name != nullptr ? name : std::string_view();
  }
};

// True when `record` is the library's entry `index`.
bool sameEntry(zip_t* zip, zip_uint64_t index, const CentralDirectoryRecord& record) {
  zip_stat_t stat;
  if (zip_stat_index(zip, index, ZIP_FL_ENC_RAW, &stat) != 0 || stat.name == nullptr) return false;
  return matchesLibraryEntry(record, libraryEntryOf(stat));
}

Expected<OpenArchive> openArchive(std::string_view path) {
  Expected<ZipArchive> opened = openZipArchive(path);
  if (!opened.ok()) return opened.status();
  OpenArchive archive{std::move(opened.value()), {}};
  ArchiveFile& file = *archive.zip.file;
  const ReadAt read = [&file](std::uint64_t offset, char* data, std::size_t size) {
    return file.readExactly(offset, data, size);
  };
  zip_t* zip = archive.zip.zip.get();
  const DirectoryCheck check{static_cast<std::uint64_t>(zip_get_num_entries(zip, 0)),
                             [zip](std::uint64_t index, const CentralDirectoryRecord& record) {
                               return sameEntry(zip, index, record);
                             }};
  Expected<CentralDirectory> directory = readCentralDirectory(read, file.size(), check);
  if (!directory.ok()) return directory.status();
  archive.directory = std::move(directory.value());
  return archive;
}

// The folders known to exist below the install directory: each is made once,
// not looked up again for every file it holds.
class Folders {
 public:
  Status make(std::string_view folder) {
    if (made_.count(std::string(folder)) != 0) return Status();
    if (Status status = createDirectories(folder); !status.ok()) return status;
    made_.emplace(folder);
    return Status();
  }

 private:
  std::unordered_set<std::string> made_;
};

// What the extraction of one file needs besides its entry and target.
struct Extraction {
  OpenArchive& archive;
  Folders folders;
  std::vector<char> buffer = std::vector<char>(kCopyChunk);
  ExtractionCounts counts;
  const ExtractionProgress& progress;

  void report() {
    if (progress) progress(counts);
  }
};

// Copies the entry's data into `file`, checking its length against the
// stored size as it goes and its CRC-32 at the end (done by the library,
// which compares a stored 0 as well: `crcCompared` says whether that counts).
Status copyEntryData(Extraction& run, zip_file_t* data, std::uint64_t expectedSize,
                     bool crcCompared, HANDLE file, const std::string& target) {
  std::vector<char>& buffer = run.buffer;
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(data, buffer.data(), buffer.size());
    if (got < 0) {
      const int code = zip_error_code_zip(zip_file_get_error(data));
      // The library checks the CRC-32 before the length: data that stops
      // short of its size reads as cut off rather than as damaged.
      const bool endCheck = code == ZIP_ER_CRC || code == ZIP_ER_INCONS;
      if (endCheck && total < expectedSize) return unexpectedEof();
      // The library reports a CRC-32 mismatch only once all the data is read.
      if (code == ZIP_ER_CRC && !crcCompared) break;
      return run.archive.zip.file->libraryError(code);
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > expectedSize) return notZip();  // more data than the entry declares
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
    if (Status status = writeAll(file, target, piece); !status.ok()) return status;
    run.counts.bytes += piece.size();
    run.report();
  }
  if (total < expectedSize) return unexpectedEof();
  return Status();
}

Status extractFile(Extraction& run, zip_uint64_t index, const std::string& target, bool readOnly) {
  OpenArchive& archive = run.archive;
  if (Status status = run.folders.make(parentPath(target)); !status.ok()) return status;

  const StoredEntry& entry = archive.directory.entries[index];
  if (!isSupportedEntry(entry.method, entry.flags)) {
    return zipFailure(ZIP_ER_COMPNOTSUPP);
  }
  zip_t* zip = archive.zip.zip.get();
  zip_stat_t stat;
  if (zip_stat_index(zip, index, ZIP_FL_ENC_RAW, &stat) != 0) return archive.zip.lastError();
  const UniqueZipFile data(zip_fopen_index(zip, index, 0));
  if (!data) return archive.zip.lastError();

  Expected<UniqueFile> created =
      createFile(target, literalPathName(target), GENERIC_WRITE,
                 readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
  if (!created.ok()) return created.status();
  UniqueFile& file = created.value();

  const std::uint64_t expectedSize = (stat.valid & ZIP_STAT_SIZE) ? stat.size : UINT64_MAX;
  const Status copied = copyEntryData(run, data.get(), expectedSize,
                                      isCrcCompared(entry.crc, entry.flags), file.get(), target);
  // Closing can be where a delayed write fails: that loses data too.
  const bool closed = ::CloseHandle(file.release());
  const DWORD closeError = closed ? 0 : ::GetLastError();
  if (!copied.ok()) return copied;
  if (!closed) return operationError("close", target, closeError);
  ++run.counts.files;
  run.report();
  return Status();
}

// The entry's kind from its mode, as the library reads the host and the
// external attributes.
Expected<EntryKind> kindOf(const OpenArchive& archive, zip_uint64_t index) {
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive.zip.zip.get(), index, 0, &host, &attributes) != 0) {
    return archive.zip.lastError();
  }
  return entryKind(entryMode(host, attributes), archive.storedName(index));
}

// The files and bytes the directory announces, for the progress line only.
ExtractionCounts announcedTotals(const OpenArchive& archive) {
  ExtractionCounts totals;
  for (zip_uint64_t index = 0; index < archive.size(); ++index) {
    if (relativeEntryName(archive.storedName(index)).empty()) continue;
    const Expected<EntryKind> kind = kindOf(archive, index);
    zip_stat_t stat;
    if (!kind.ok() || kind.value().directory ||
        zip_stat_index(archive.zip.zip.get(), index, ZIP_FL_ENC_RAW, &stat) != 0) {
      continue;
    }
    ++totals.totalFiles;
    if (stat.valid & ZIP_STAT_SIZE) totals.totalBytes += stat.size;
  }
  return totals;
}

}  // namespace

Status extractZip(std::string_view archivePath, std::string_view destDir,
                  const ExtractionProgress& progress) {
  Expected<OpenArchive> opened = openArchive(archivePath);
  if (!opened.ok()) return opened.status();
  Extraction run{opened.value(), {}, std::vector<char>(kCopyChunk), {}, progress};
  OpenArchive& archive = run.archive;
  if (progress) run.counts = announcedTotals(archive);

  const Expected<std::string> root = absolutePath(destDir);
  if (!root.ok()) return root.status();
  if (Status status = run.folders.make(root.value()); !status.ok()) return status;

  for (zip_uint64_t index = 0; index < archive.size(); ++index) {
    const std::string_view storedName = archive.storedName(index);
    const std::string name = relativeEntryName(storedName);
    if (name.empty()) continue;

    const auto illegal = [storedName] {
      return Status::failure("非法压缩路径: " + std::string(storedName));
    };
    // Judged on the text itself first: a NUL byte would end the name early
    // once it reached the system.
    if (!isWritableName(name)) return illegal();
    const Expected<std::string> target = absolutePath(joinPath({destDir, name}));
    if (!target.ok()) return target.status();
    if (!isWithin(target.value(), root.value())) return illegal();

    const Expected<EntryKind> kind = kindOf(archive, index);
    if (!kind.ok()) return kind.status();
    if (kind.value().directory) {
      if (Status status = run.folders.make(target.value()); !status.ok()) return status;
      continue;
    }
    if (Status status = extractFile(run, index, target.value(), kind.value().readOnly);
        !status.ok()) {
      return status;
    }
  }
  return Status();
}

}  // namespace tolvane
