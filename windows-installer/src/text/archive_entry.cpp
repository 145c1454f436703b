/*
 * Pure checks on an archive entry's stored name, mode bits and flags, which decide where the entry
 * is written, whether it is written at all, and as what.
 */
#include "archive_entry.h"

#include <array>

#include "ascii.h"
#include "path.h"

namespace tolvane {

bool isDeviceName(std::string_view element) {
  // Only the part before the first dot counts, with trailing blanks dropped: "nul .txt" leaves
  // "nul", and "COM1.log" leaves "COM1".
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view name : kPlain) {
    if (equalsIgnoringAsciiCase(base, name)) return true;
  }
  // A COM or LPT name needs a fourth byte; the superscripts take two bytes in UTF-8, so "COM¹"
  // reaches the test with a two-byte number, while "COM10" fails the one-digit test.
  if (base.size() < 4) return false;
  const std::string_view stem = base.substr(0, 3);
  if (!equalsIgnoringAsciiCase(stem, "COM") && !equalsIgnoringAsciiCase(stem, "LPT")) return false;
  const std::string_view number = base.substr(3);
  // A digit, or the superscript one, two or three that Windows also accepts.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\u00B9" ||
         number == "\u00B2" || number == "\u00B3";
}

std::string relativeEntryName(std::string_view storedName) {
  if (storedName.substr(0, kPackagePrefix.size()) == kPackagePrefix) {
    storedName.remove_prefix(kPackagePrefix.size());
  }
  return withBackslashes(storedName);
}

bool isWritableName(std::string_view relativeName) {
  if (relativeName.find('\0') != std::string_view::npos) return false;
  if (relativeName.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  // Using "<=" also visits the part after a trailing separator, and the whole name when it has
  // none; an empty element is never a device name.
  while (start <= relativeName.size()) {
    size_t end = relativeName.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = relativeName.size();
    if (isDeviceName(relativeName.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

std::uint32_t entryMode(std::uint8_t host, std::uint32_t externalAttributes) {
  switch (host) {
    case 0:     // MS-DOS, FAT
    case 11:    // NTFS
    case 14: {  // VFAT
      // Bit 0x10 marks a folder and bit 0x01 read-only; attributes 0x21 give 0x8000 | 0666 with
      // 0222 cleared, which is 0x8000 | 0444.
      std::uint32_t mode = (externalAttributes & 0x10) ? (kModeDirectory | 0777) : (0x8000 | 0666);
      if (externalAttributes & 0x01) mode &= ~std::uint32_t{0222};  // read-only
      return mode;
    }
    case 3:   // Unix
    case 19:  // OS X
      // Type, set-user, set-group, sticky and permission bits.
      return (externalAttributes >> 16) & 0xFFFF;
    default:
      // Mode 0 has no owner-write bit, so entryKind makes such an entry a read-only file unless
      // its name ends in "/".
      return 0;
  }
}

EntryKind entryKind(std::uint32_t mode, std::string_view storedName) {
  EntryKind kind;
  kind.directory =
      (mode & kModeTypeMask) == kModeDirectory || (!storedName.empty() && storedName.back() == '/');
  // Folders are never marked read-only, whatever their mode says.
  kind.readOnly = !kind.directory && (mode & kModeOwnerWrite) == 0;
  return kind;
}

bool isSupportedEntry(std::uint16_t method, std::uint16_t flags) {
  return (method == 0 || method == 8) && (flags & kFlagEncrypted) == 0;
}

bool isCrcCompared(std::uint32_t storedCrc, std::uint16_t flags) {
  return storedCrc != 0 || (flags & kFlagDataDescriptor) != 0;
}

}  // namespace tolvane
