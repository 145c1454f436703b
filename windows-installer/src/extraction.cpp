#include "extraction.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "archive_entry.h"
#include "central_directory.h"
#include "file_system.h"
#include "locations.h"
#include "win32.h"

namespace tolvane {
namespace {

// Entry data goes to disk in pieces of this size, whatever the entry's size.
constexpr std::size_t kCopyChunk = 256 * 1024;

using UniqueArchive = UniqueHandle<zip_t*, ::zip_discard>;
using UniqueEntryData = UniqueHandle<zip_file_t*, ::zip_fclose>;

const Status kNotZip = Status::failure("zip: not a valid zip file");

constexpr std::uint16_t kMethodWinZipAes = 99;

// The archive file as the ZIP library reads it: the installer opened it, and
// the library reaches it only through this source, never by its path.
struct ArchiveFile {
  std::string path;
  UniqueFile handle;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  zip_error_t error{};
  DWORD systemError = 0;  // why the last read failed, for the platform's text

  ArchiveFile() { zip_error_init(&error); }
  ~ArchiveFile() { zip_error_fini(&error); }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // Reads up to `size` bytes at `offset`; fewer only at the end of the file.
  Expected<std::size_t> readAt(std::uint64_t offset, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset + done);
      at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
      DWORD got = 0;
      if (!::ReadFile(handle.get(), data + done, want, &got, &at)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF) break;
        systemError = error;
        return operationError("read", path, error);
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }
};

zip_int64_t sourceCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  ArchiveFile& file = *static_cast<ArchiveFile*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      file.position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      Expected<std::size_t> read =
          file.readAt(file.position, static_cast<char*>(data), static_cast<std::size_t>(length));
      if (!read.ok()) {
        zip_error_set(&file.error, ZIP_ER_READ, 0);
        return -1;
      }
      file.position += read.value();
      return static_cast<zip_int64_t>(read.value());
    }
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t position =
          zip_source_seek_compute_offset(file.position, file.size, data, length, &file.error);
      if (position < 0) return -1;
      file.position = static_cast<std::uint64_t>(position);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(file.position);
    case ZIP_SOURCE_STAT: {
      zip_stat_t* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &file.error);
      if (stat == nullptr) return -1;
      zip_stat_init(stat);
      stat->size = file.size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&file.error, data, length);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:  // the file outlives the library's use of it
      return 0;
    default:
      zip_error_set(&file.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The text for a failure the library reports as `code`: a failed read of the
// archive keeps the platform's reason.
Status readerError(const ArchiveFile& file, int code) {
  if ((code == ZIP_ER_READ || code == ZIP_ER_SEEK) && file.systemError != 0) {
    return operationError("read", file.path, file.systemError);
  }
  return Status::failure(zipErrorText(code));
}

struct OpenArchive {
  std::unique_ptr<ArchiveFile> file;  // released after the library's handle
  UniqueArchive zip;
  std::vector<CentralDirectoryEntry> entries;
};

Expected<std::unique_ptr<ArchiveFile>> openArchiveFile(std::string_view path) {
  auto file = std::make_unique<ArchiveFile>();
  file->path = std::string(path);
  file->handle.reset(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file->handle) return operationError("open", path, ::GetLastError());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file->handle.get(), &size)) {
    return operationError("read", path, ::GetLastError());
  }
  file->size = static_cast<std::uint64_t>(size.QuadPart);
  return file;
}

// True when `entries` are the library's entries, one for one: the library's
// name is the stored name with NUL bytes turned into blanks, unless it took
// the name from a Unicode-path field instead.
bool sameEntries(zip_t* zip, const std::vector<CentralDirectoryEntry>& entries) {
  if (static_cast<zip_uint64_t>(zip_get_num_entries(zip, 0)) != entries.size()) return false;
  for (zip_uint64_t i = 0; i < entries.size(); ++i) {
    zip_stat_t stat;
    if (zip_stat_index(zip, i, ZIP_FL_ENC_RAW, &stat) != 0) return false;
    const CentralDirectoryEntry& entry = entries[i];
    // For WinZip AES data the library reports the method inside the encryption.
    const bool aes = entry.method == kMethodWinZipAes &&
                     (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
                     stat.encryption_method != ZIP_EM_NONE;
    if ((stat.comp_method != entry.method && !aes) || stat.crc != entry.crc) return false;
    std::string asLibraryReadsIt = entry.name;
    std::replace(asLibraryReadsIt.begin(), asLibraryReadsIt.end(), '\0', ' ');
    if (!entry.hasUnicodePathField && asLibraryReadsIt != stat.name) return false;
  }
  return true;
}

Expected<OpenArchive> openArchive(std::string_view path) {
  Expected<std::unique_ptr<ArchiveFile>> file = openArchiveFile(path);
  if (!file.ok()) return file.status();
  OpenArchive archive;
  archive.file = std::move(file.value());
  ArchiveFile& source = *archive.file;

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* zipSource = zip_source_function_create(sourceCallback, &source, &error);
  if (zipSource == nullptr) {
    zip_error_fini(&error);
    return Status::failure(zipErrorText(ZIP_ER_MEMORY));
  }
  archive.zip.reset(zip_open_from_source(zipSource, ZIP_RDONLY, &error));
  if (!archive.zip) {
    zip_source_free(zipSource);  // still ours when the open failed
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return readerError(source, code);
  }
  zip_error_fini(&error);

  const ReadAt read = [&source](std::uint64_t offset, char* data, std::size_t size) -> Status {
    Expected<std::size_t> got = source.readAt(offset, data, size);
    if (!got.ok()) return got.status();
    if (got.value() < size) return Status::failure("unexpected EOF");
    return Status();
  };
  zip_t* zip = archive.zip.get();
  Expected<std::vector<CentralDirectoryEntry>> entries = readCentralDirectory(
      read, source.size, [zip](const auto& found) { return sameEntries(zip, found); });
  if (!entries.ok()) return entries.status();
  archive.entries = std::move(entries.value());
  return archive;
}

// Copies the entry's data into `file`, checking its length against the
// stored size as it goes and its CRC-32 at the end (done by the library,
// which compares a stored 0 as well: `crcCompared` says whether that counts).
Status copyEntryData(const ArchiveFile& archive, zip_file_t* data, std::uint64_t expectedSize,
                     bool crcCompared, HANDLE file, const std::string& target,
                     std::vector<char>& buffer) {
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(data, buffer.data(), buffer.size());
    if (got < 0) {
      const int code = zip_error_code_zip(zip_file_get_error(data));
      // The library checks the CRC-32 before the length: data that stops
      // short of its size reads as cut off rather than as damaged.
      const bool endCheck = code == ZIP_ER_CRC || code == ZIP_ER_INCONS;
      if (endCheck && total < expectedSize) return Status::failure("unexpected EOF");
      // The library reports a CRC-32 mismatch only once all the data is read.
      if (code == ZIP_ER_CRC && !crcCompared) break;
      return readerError(archive, code);
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > expectedSize) return kNotZip;  // more data than the entry declares
    DWORD written = 0;
    if (!::WriteFile(file, buffer.data(), static_cast<DWORD>(got), &written, nullptr)) {
      return operationError("write", target, ::GetLastError());
    }
  }
  if (total < expectedSize) return Status::failure("unexpected EOF");
  return Status();
}

Status extractFile(OpenArchive& archive, zip_uint64_t index, const std::string& target,
                   bool readOnly, std::vector<char>& buffer) {
  if (Status status = createDirectories(parentPath(target)); !status.ok()) return status;

  const CentralDirectoryEntry& entry = archive.entries[index];
  if (!isSupportedEntry(entry.method, entry.flags)) {
    return Status::failure(zipErrorText(ZIP_ER_COMPNOTSUPP));
  }
  zip_stat_t stat;
  if (zip_stat_index(archive.zip.get(), index, 0, &stat) != 0) {
    return readerError(*archive.file, zip_error_code_zip(zip_get_error(archive.zip.get())));
  }
  const UniqueEntryData data(zip_fopen_index(archive.zip.get(), index, 0));
  if (!data)
    return readerError(*archive.file, zip_error_code_zip(zip_get_error(archive.zip.get())));

  Expected<UniqueFile> created =
      createFile(target, literalPathName(target), GENERIC_WRITE,
                 readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
  if (!created.ok()) return created.status();
  UniqueFile& file = created.value();

  const std::uint64_t expectedSize = (stat.valid & ZIP_STAT_SIZE) ? stat.size : UINT64_MAX;
  const Status copied =
      copyEntryData(*archive.file, data.get(), expectedSize, isCrcCompared(entry.crc, entry.flags),
                    file.get(), target, buffer);
  // Closing can be where a delayed write fails: that loses data too.
  const bool closed = ::CloseHandle(file.release());
  const DWORD closeError = closed ? 0 : ::GetLastError();
  if (!copied.ok()) return copied;
  if (!closed) return operationError("close", target, closeError);
  return Status();
}

}  // namespace

Status extractZip(std::string_view archivePath, std::string_view destDir) {
  Expected<OpenArchive> opened = openArchive(archivePath);
  if (!opened.ok()) return opened.status();
  OpenArchive& archive = opened.value();

  const Expected<std::string> root = absolutePath(destDir);
  if (!root.ok()) return root.status();
  if (Status status = createDirectories(root.value()); !status.ok()) return status;

  std::vector<char> buffer(kCopyChunk);
  for (zip_uint64_t index = 0; index < archive.entries.size(); ++index) {
    const std::string& storedName = archive.entries[index].name;
    const std::string name = relativeEntryName(storedName);
    if (name.empty()) continue;

    const Status illegal = Status::failure("非法压缩路径: " + storedName);
    // Judged on the text itself first: a NUL byte would end the name early
    // once it reached the system.
    if (!isWritableName(name)) return illegal;
    const Expected<std::string> target = absolutePath(joinPath({destDir, name}));
    if (!target.ok()) return target.status();
    if (!isWithin(target.value(), root.value())) return illegal;

    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.zip.get(), index, 0, &host, &attributes) != 0) {
      return readerError(*archive.file, zip_error_code_zip(zip_get_error(archive.zip.get())));
    }
    const EntryKind kind = entryKind(entryMode(host, attributes), storedName);
    if (kind.directory) {
      if (Status status = createDirectories(target.value()); !status.ok()) return status;
      continue;
    }
    if (Status status = extractFile(archive, index, target.value(), kind.readOnly, buffer);
        !status.ok()) {
      return status;
    }
  }
  return Status();
}

}  // namespace tolvane
