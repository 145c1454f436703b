#include "zip_reader.h"

#include <zip.h>

#include <string>
#include <utility>

#include "archive_entry.h"
#include "central_directory.h"
#include "inflater.h"

namespace tolvane {
namespace {

struct ZipCloser {
  void operator()(zip_t* zip) const { zip_discard(zip); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using UniqueZip = std::unique_ptr<zip_t, ZipCloser>;
using UniqueZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Owns a zip_error_t for the calls that report through one.
class ZipError {
 public:
  ZipError() { zip_error_init(&error_); }
  explicit ZipError(int code) { zip_error_init_with_code(&error_, code); }
  ~ZipError() { zip_error_fini(&error_); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;

  zip_error_t* get() { return &error_; }
  int code() const { return zip_error_code_zip(&error_); }

 private:
  zip_error_t error_;
};

// The library's view of an entry, in the text library's terms.
LibraryEntry libraryEntryOf(const zip_stat_t& stat) {
  LibraryEntry entry;
  entry.name = stat.name;
  entry.method = stat.comp_method;
  entry.reportsEncryption =
      (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE;
  entry.crc = stat.crc;
  if (stat.valid & ZIP_STAT_SIZE) entry.size = stat.size;
  if (stat.valid & ZIP_STAT_COMP_SIZE) entry.compressedSize = stat.comp_size;
  return entry;
}

// The library's source on an ArchiveSource: it remembers why a read failed,
// so that the failure keeps the system's text rather than the library's.
class SourceAdapter {
 public:
  explicit SourceAdapter(ArchiveSource& source) : source_(source) {}

  zip_source_t* newSource(zip_error_t* error) {
    return zip_source_function_create(callback, this, error);
  }

  // Exactly `size` bytes at `offset`, for the directory's own reading.
  Status readExactly(std::uint64_t offset, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      Expected<std::size_t> got = source_.readAt(offset + done, data + done, size - done);
      if (!got.ok()) return got.status();
      if (got.value() == 0) return unexpectedEof();
      done += got.value();
    }
    return Status();
  }

  // The failure for what the library reported as `code`: a failed read keeps
  // the source's own reason.
  Status failure(int code) const {
    if ((code == ZIP_ER_READ || code == ZIP_ER_SEEK) && !readFailure_.ok()) return readFailure_;
    return zipFailure(code);
  }

 private:
  static zip_int64_t callback(void* state, void* data, zip_uint64_t length,
                              zip_source_cmd_t command) {
    return static_cast<SourceAdapter*>(state)->handle(data, length, command);
  }

  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        position_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        Expected<std::size_t> read =
            source_.readAt(position_, static_cast<char*>(data), static_cast<std::size_t>(length));
        if (!read.ok()) {
          readFailure_ = read.status();
          zip_error_set(error_.get(), ZIP_ER_READ, 0);
          return -1;
        }
        position_ += read.value();
        return static_cast<zip_int64_t>(read.value());
      }
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t position =
            zip_source_seek_compute_offset(position_, source_.size(), data, length, error_.get());
        if (position < 0) return -1;
        position_ = static_cast<std::uint64_t>(position);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(position_);
      case ZIP_SOURCE_STAT: {
        zip_stat_t* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, error_.get());
        if (stat == nullptr) return -1;
        zip_stat_init(stat);
        stat->size = source_.size();
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(error_.get(), data, length);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:  // the adapter outlives the library's use of it
        return 0;
      default:
        zip_error_set(error_.get(), ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  ArchiveSource& source_;
  std::uint64_t position_ = 0;  // where the library reads next
  ZipError error_;
  Status readFailure_;  // why the last read failed
};

}  // namespace

struct ZipReader::State {
  explicit State(ArchiveSource& source) : adapter(source) {}

  SourceAdapter adapter;  // released after the library's handle
  UniqueZip zip;
  CentralDirectory directory;  // what the library does not report, one per library entry
  Inflater inflater;           // one for every deflated entry in turn

  Status lastError() const { return adapter.failure(zip_error_code_zip(zip_get_error(zip.get()))); }

  // True when `record` is the library's entry `index`.
  bool sameEntry(std::uint64_t index, const CentralDirectoryRecord& record) const {
    zip_stat_t stat;
    if (zip_stat_index(zip.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 || stat.name == nullptr) {
      return false;
    }
    return matchesLibraryEntry(record, libraryEntryOf(stat));
  }
};

// An entry's stored bytes come from the library as they are in the archive
// (ZIP_FL_COMPRESSED); the reader inflates them and checks the result.
struct EntryData::Open {
  ZipReader::State& reader;
  UniqueZipFile file;
  bool deflated;
  std::uint64_t expectedSize;
  std::optional<std::uint32_t> expectedCrc;  // when the stored CRC-32 is compared
  std::uint64_t total = 0;
  std::uint32_t crc = 0;

  // Up to `size` of the entry's stored bytes: how many, 0 at their end.
  Expected<std::size_t> readStored(char* data, std::size_t size) {
    const zip_int64_t got = zip_fread(file.get(), data, size);
    if (got < 0) return reader.adapter.failure(zip_error_code_zip(zip_file_get_error(file.get())));
    return static_cast<std::size_t>(got);
  }

  // At the end of the data: the declared size, then the CRC-32.
  Expected<std::size_t> end() const {
    if (total < expectedSize) return unexpectedEof();
    if (expectedCrc && crc != *expectedCrc) return zipFailure(ZIP_ER_CRC);
    return std::size_t{0};
  }
};

ZipReader::ZipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Expected<ZipReader> ZipReader::open(ArchiveSource& source) {
  auto state = std::make_unique<State>(source);
  ZipError error;
  zip_source_t* zipSource = state->adapter.newSource(error.get());
  if (zipSource == nullptr) return zipFailure(ZIP_ER_MEMORY);
  state->zip.reset(zip_open_from_source(zipSource, ZIP_RDONLY, error.get()));
  if (!state->zip) {
    zip_source_free(zipSource);  // still ours when the open failed
    return state->adapter.failure(error.code());
  }
  State& opened = *state;
  const ReadAt read = [&opened](std::uint64_t offset, char* data, std::size_t size) {
    return opened.adapter.readExactly(offset, data, size);
  };
  const DirectoryCheck check{static_cast<std::uint64_t>(zip_get_num_entries(opened.zip.get(), 0)),
                             [&opened](std::uint64_t index, const CentralDirectoryRecord& record) {
                               return opened.sameEntry(index, record);
                             }};
  Expected<CentralDirectory> directory = readCentralDirectory(read, source.size(), check);
  if (!directory.ok()) return directory.status();
  state->directory = std::move(directory.value());
  return ZipReader(std::move(state));
}

std::uint64_t ZipReader::entryCount() const { return state_->directory.entries.size(); }

std::string_view ZipReader::storedName(std::uint64_t index) const {
  const auto other = state_->directory.otherNames.find(index);
  if (other != state_->directory.otherNames.end()) return other->second;
  const char* name = zip_get_name(state_->zip.get(), index, ZIP_FL_ENC_RAW);
  return name != nullptr ? name : std::string_view();
}

Expected<std::uint32_t> ZipReader::mode(std::uint64_t index) const {
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(state_->zip.get(), index, 0, &host, &attributes) != 0) {
    return state_->lastError();
  }
  return entryMode(host, attributes);
}

std::optional<std::uint64_t> ZipReader::declaredSize(std::uint64_t index) const {
  zip_stat_t stat;
  if (zip_stat_index(state_->zip.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 ||
      !(stat.valid & ZIP_STAT_SIZE)) {
    return std::nullopt;
  }
  return stat.size;
}

Expected<EntryData> ZipReader::openData(std::uint64_t index) {
  const StoredEntry& entry = state_->directory.entries[index];
  if (!isSupportedEntry(entry.method, entry.flags)) return zipFailure(ZIP_ER_COMPNOTSUPP);
  zip_stat_t stat;
  if (zip_stat_index(state_->zip.get(), index, ZIP_FL_ENC_RAW, &stat) != 0) {
    return state_->lastError();
  }
  UniqueZipFile file(zip_fopen_index(state_->zip.get(), index, ZIP_FL_COMPRESSED));
  if (!file) return state_->lastError();
  const std::uint64_t expectedSize = (stat.valid & ZIP_STAT_SIZE) ? stat.size : UINT64_MAX;
  std::optional<std::uint32_t> expectedCrc;
  if (isCrcCompared(entry.crc, entry.flags)) expectedCrc = entry.crc;
  auto open = std::make_unique<EntryData::Open>(EntryData::Open{
      *state_, std::move(file), entry.method == ZIP_CM_DEFLATE, expectedSize, expectedCrc});
  if (open->deflated) {
    EntryData::Open& reading = *open;
    state_->inflater.start(
        [&reading](char* data, std::size_t size) { return reading.readStored(data, size); });
  }
  return EntryData(std::move(open));
}

EntryData::EntryData(std::unique_ptr<Open> open) : open_(std::move(open)) {}
EntryData::EntryData(EntryData&&) noexcept = default;
EntryData& EntryData::operator=(EntryData&&) noexcept = default;
EntryData::~EntryData() = default;

Expected<std::size_t> EntryData::read(char* data, std::size_t capacity) {
  Open& open = *open_;
  const Expected<std::size_t> got =
      open.deflated ? open.reader.inflater.read(data, capacity) : open.readStored(data, capacity);
  if (!got.ok()) return got;
  if (got.value() == 0) return open.end();
  open.total += got.value();
  if (open.total > open.expectedSize) return notZip();  // more data than the entry declares
  open.crc = crc32(open.crc, data, got.value());
  return got;
}

Status zipFailure(int code) {
  switch (code) {
    case ZIP_ER_CRC:
      return Status::failure("zip: checksum error");
    case ZIP_ER_EOF:
      return unexpectedEof();
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
      return Status::failure("zip: unsupported compression algorithm");
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
    // Records that point past the archive's end or beyond what an offset can
    // hold, or promise a ZIP64 field that is not there: the library says so
    // with these, about the archive and not about the system.
    case ZIP_ER_SEEK:
    case ZIP_ER_INVAL:
    case ZIP_ER_NOENT:
      return notZip();
    default: {
      ZipError error(code);
      return Status::failure(std::string("zip: ") + zip_error_strerror(error.get()));
    }
  }
}

}  // namespace tolvane
