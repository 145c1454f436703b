// What an archive entry means on disk, decided from its stored fields alone:
// its name below the install directory (whether that place is inside is
// isWithin's, in path.h), whether it is a folder or a file and whether the
// file is read-only. Pure functions on texts and numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// The one top-level folder every package keeps its files in.
inline constexpr std::string_view kPackagePrefix = "Tolvane/";

// The entry's name relative to the install directory: the stored bytes with
// one leading "Tolvane/" removed and every "/" turned into "\". Empty when
// nothing is left (the top-level folder itself, or an empty name): such an
// entry is skipped.
std::string relativeEntryName(std::string_view storedName);

// Whether Windows takes this path element for a device, in any folder and
// with any extension ("C:\x\nul.txt" opens the null device, "COM1" a serial
// port): the part before the first dot, trailing blanks dropped, is CON,
// PRN, AUX, NUL, COM0-9 or LPT0-9 (the digits one to three also as
// superscripts), CONIN$ or CONOUT$, in any case. The one list of them: the
// model of Windows asks it too.
bool isDeviceName(std::string_view element);

// False for a relative name that must never reach the file system even when
// its place is inside: a NUL byte (the system would stop reading the name
// there and write a different file), a colon (a drive or an alternate data
// stream), or an element that Windows takes for a device (CON, NUL.txt, COM1,
// ...), which would send the data to the device instead of a file.
bool isWritableName(std::string_view relativeName);

// Unix-style mode bits as the archive describes an entry.
inline constexpr std::uint32_t kModeTypeMask = 0xF000;
inline constexpr std::uint32_t kModeDirectory = 0x4000;
inline constexpr std::uint32_t kModeOwnerWrite = 0200;

// The entry's mode from the host system in the high byte of version-made-by
// and the external attributes: MS-DOS attributes for hosts 0, 11 and 14, a
// Unix mode in the upper 16 bits for hosts 3 and 19, nothing for any other.
std::uint32_t entryMode(std::uint8_t host, std::uint32_t externalAttributes);

struct EntryKind {
  bool directory = false;
  bool readOnly = false;  // a file created without write permission
};

// Folder or file: a directory mode, or a name ending in "/", makes a folder.
// Everything else (links, devices, pipes included) is written as a plain file,
// read-only when the mode lacks the owner-write bit.
EntryKind entryKind(std::uint32_t mode, std::string_view storedName);

// General purpose bits of an entry's header.
inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;

// Only stored (0) and deflated (8) data is read; encrypted data never is.
bool isSupportedEntry(std::uint16_t method, std::uint16_t flags);

// Whether the data is checked against the stored CRC-32. Writers that stream
// an archive store 0 when they cannot know the value in advance: a stored 0
// is compared only when a data descriptor follows the data.
bool isCrcCompared(std::uint32_t storedCrc, std::uint16_t flags);

}  // namespace tolvane
