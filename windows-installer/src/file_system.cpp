#include "file_system.h"

#include <algorithm>
#include <vector>

#include "path.h"
#include "win32.h"

namespace tolvane {
namespace {

bool isDirectory(const std::wstring& name) {
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

Expected<std::string> absolutePath(std::string_view path) {
  const std::wstring wide = widen(path);
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) return operationError("resolve", path, ::GetLastError());
    // On success the length excludes the terminator; otherwise it is the size
    // needed, and the buffer holds nothing that may be used.
    if (length < buffer.size()) {
      return canonicalPath(narrow(std::wstring_view(buffer.data(), length)));
    }
    buffer.resize(length);
  }
}

std::wstring literalPathName(std::string_view absolutePath) {
  return widen(literalPath(absolutePath));
}

Expected<UniqueFile> createFile(std::string_view path, const std::wstring& systemName, DWORD access,
                                DWORD attributes) {
  // A new file is the common case: the creation itself says whether one was
  // there, with no lookup before it.
  UniqueFile file(::CreateFileW(systemName.c_str(), access, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                attributes, nullptr));
  if (file) return file;
  DWORD error = ::GetLastError();
  if (error == ERROR_FILE_EXISTS) {
    const DWORD existing = ::GetFileAttributesW(systemName.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY)) {
      return operationError("open", path, ERROR_ACCESS_DENIED);
    }
    file.reset(::CreateFileW(systemName.c_str(), access, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             attributes, nullptr));
    if (file) return file;
    error = ::GetLastError();
  }
  return operationError("open", path, error);
}

Expected<UniqueFile> openForReading(std::string_view path) {
  UniqueFile file(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    return operationError("open", path, error);
  }
  return file;
}

Status writeAll(HANDLE file, std::string_view path, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(file, data.data(), size, &written, nullptr)) {
      const DWORD error = ::GetLastError();
      return operationError("write", path, error);
    }
    data.remove_prefix(written);
  }
  return Status();
}

Status createDirectories(std::string_view absolutePath) {
  // The missing folders, deepest first; a loop rather than recursion, since
  // an archive can nest its entries thousands of folders deep.
  std::vector<std::string_view> missing;
  for (std::string_view folder = absolutePath; !folder.empty();) {
    if (isDirectory(literalPathName(folder))) break;
    missing.push_back(folder);
    const std::string_view parent = parentPath(folder);
    if (parent.size() >= folder.size()) break;
    folder = parent;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    const std::wstring name = literalPathName(*folder);
    if (!::CreateDirectoryW(name.c_str(), nullptr)) {
      const DWORD error = ::GetLastError();
      if (isDirectory(name)) continue;  // made meanwhile, or a root
      return operationError("mkdir", *folder, error);
    }
  }
  return Status();
}

}  // namespace tolvane
