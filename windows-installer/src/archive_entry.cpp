#include "archive_entry.h"

#include <zip.h>

#include <array>

namespace tolvane {
namespace {

char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  }
  return true;
}

// Windows maps these names to devices whatever the folder and extension:
// "C:\x\nul.txt" opens the null device, "COM1" a serial port.
bool isDeviceName(std::string_view element) {
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view name : kPlain) {
    if (equalsIgnoringAsciiCase(base, name)) return true;
  }
  if (base.size() < 4) return false;
  const std::string_view stem = base.substr(0, 3);
  if (!equalsIgnoringAsciiCase(stem, "COM") && !equalsIgnoringAsciiCase(stem, "LPT")) return false;
  const std::string_view number = base.substr(3);
  // A digit, or the superscript one, two or three that Windows also accepts.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\u00B9" ||
         number == "\u00B2" || number == "\u00B3";
}

}  // namespace

std::string relativeEntryName(std::string_view storedName) {
  if (storedName.substr(0, kPackagePrefix.size()) == kPackagePrefix) {
    storedName.remove_prefix(kPackagePrefix.size());
  }
  std::string name(storedName);
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

bool isWritableName(std::string_view relativeName) {
  if (relativeName.find('\0') != std::string_view::npos) return false;
  if (relativeName.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= relativeName.size()) {
    size_t end = relativeName.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = relativeName.size();
    if (isDeviceName(relativeName.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

bool isWithin(std::string_view target, std::string_view root) {
  if (target == root) return true;
  if (root.empty() || target.size() <= root.size()) return false;
  if (target.substr(0, root.size()) != root) return false;
  // A root such as "C:\" already ends in the separator.
  return root.back() == '\\' || target[root.size()] == '\\';
}

std::uint32_t entryMode(std::uint8_t host, std::uint32_t externalAttributes) {
  switch (host) {
    case 0:     // MS-DOS, FAT
    case 11:    // NTFS
    case 14: {  // VFAT
      std::uint32_t mode = (externalAttributes & 0x10) ? (kModeDirectory | 0777) : (0x8000 | 0666);
      if (externalAttributes & 0x01) mode &= ~std::uint32_t{0222};  // read-only
      return mode;
    }
    case 3:   // Unix
    case 19:  // OS X
      // Type, set-user, set-group, sticky and permission bits.
      return (externalAttributes >> 16) & 0xFFFF;
    default:
      return 0;
  }
}

EntryKind entryKind(std::uint32_t mode, std::string_view storedName) {
  EntryKind kind;
  kind.directory =
      (mode & kModeTypeMask) == kModeDirectory || (!storedName.empty() && storedName.back() == '/');
  kind.readOnly = !kind.directory && (mode & kModeOwnerWrite) == 0;
  return kind;
}

bool isSupportedEntry(std::uint16_t method, std::uint16_t flags) {
  return (method == 0 || method == 8) && (flags & kFlagEncrypted) == 0;
}

bool isCrcCompared(std::uint32_t storedCrc, std::uint16_t flags) {
  return storedCrc != 0 || (flags & kFlagDataDescriptor) != 0;
}

std::string zipErrorText(int code) {
  switch (code) {
    case ZIP_ER_CRC:
      return "zip: checksum error";
    case ZIP_ER_EOF:
      return "unexpected EOF";
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
      return "zip: unsupported compression algorithm";
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      return "zip: not a valid zip file";
    default: {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      std::string text = std::string("zip: ") + zip_error_strerror(&error);
      zip_error_fini(&error);
      return text;
    }
  }
}

}  // namespace tolvane
