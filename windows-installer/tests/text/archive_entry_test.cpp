#include "archive_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

using namespace std::string_literals;

// Prefix removal and separators decide where an entry lands: removing the
// prefix twice, or not at all, shifts the whole installation.
TEST(EntryName, RemovesThePrefixOnceAndTurnsSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"Tolvane/", ""},
      {"", ""},
      {"Tolvane/Tolvane.exe", "Tolvane.exe"},
      {"Tolvane/data/a.txt", "data\\a.txt"},
      {"Tolvane/Tolvane/x", "Tolvane\\x"},
      {"other/x.txt", "other\\x.txt"},
      {"tolvane/x", "tolvane\\x"},   // exact case only
      {"Tolvane\\x", "Tolvane\\x"},  // exact separator only
      {"Tolvane", "Tolvane"},
      {"/abs", "\\abs"},
      {"Tolvane/../x", "..\\x"},
  };
  for (const auto& [stored, expected] : cases)
    EXPECT_EQ(relativeEntryName(stored), expected) << stored;
}

// A name the system would read differently from the text that was checked
// must never reach it.
TEST(EntryName, RefusesNulColonsAndDeviceNames) {
  const std::pair<std::string, bool> cases[] = {
      {"a.txt", true},
      {"data\\a.txt", true},
      {"console.txt", true},
      {"CONFIG", true},
      {"COM10", true},
      {"LPT", true},
      {"nul-free", true},
      {"\xEF\xBC\x9A", true},  // fullwidth colon is an ordinary character
      {"a\0.exe"s, false},
      {"a.txt\0\\..\\..\\x"s, false},
      {"C:\\x", false},
      {"f:stream", false},
      {"CON", false},
      {"con", false},
      {"nul.txt", false},
      {"NUL .txt", false},
      {"aux.", false},
      {"prn  ", false},
      {"COM1", false},
      {"com9.log", false},
      {"LPT0", false},
      {"COM\xC2\xB9", false},  // superscript one
      {"CONIN$", false},
      {"conout$.x", false},
      {"sub\\lpt1.log\\x", false},
  };
  for (const auto& [name, writable] : cases) EXPECT_EQ(isWritableName(name), writable) << name;
}

// Wrong modes either make program files read-only (the next installation
// fails) or turn files into folders.
TEST(EntryMode, FollowsTheHostSystem) {
  struct Case {
    std::uint8_t host;
    std::uint32_t attributes;
    const char* name;
    std::uint32_t mode;
    bool directory, readOnly;
  };
  const Case cases[] = {
      {0, 0x00, "f", 0x8000 | 0666, false, false},
      {0, 0x01, "f", 0x8000 | 0444, false, true},
      {0, 0x10, "d", 0x4000 | 0777, true, false},
      {0, 0x11, "d/", 0x4000 | 0555, true, false},
      {0, 0x20, "f", 0x8000 | 0666, false, false},  // archive bit: no effect
      {11, 0x01, "f", 0x8000 | 0444, false, true},
      {14, 0x10, "d", 0x4000 | 0777, true, false},
      {3, 0100644u << 16, "f", 0100644, false, false},
      {3, 0100444u << 16, "f", 0100444, false, true},
      {3, 0100200u << 16, "f", 0100200, false, false},
      {3, 0040755u << 16, "d", 0040755, true, false},
      {3, 0120777u << 16, "link", 0120777, false, false},
      {3, 0104755u << 16, "setuid", 0104755, false, false},
      {3, (0100644u << 16) | 0x01, "f", 0100644, false, false},  // DOS bits ignored
      {19, 0100444u << 16, "f", 0100444, false, true},
      {3, 0, "f", 0, false, true},
      {6, 0x10, "f", 0, false, true},  // other hosts: no type, no permission
      {6, 0, "d/", 0, true, false},
      {3, 0100644u << 16, "d/", 0100644, true, false},
  };
  for (const Case& c : cases) {
    const std::uint32_t mode = entryMode(c.host, c.attributes);
    EXPECT_EQ(mode, c.mode) << int(c.host) << " " << c.name;
    const EntryKind kind = entryKind(mode, c.name);
    EXPECT_EQ(kind.directory, c.directory) << int(c.host) << " " << c.name;
    EXPECT_EQ(kind.readOnly, c.readOnly) << int(c.host) << " " << c.name;
  }
}
}  // namespace
}  // namespace tolvane
