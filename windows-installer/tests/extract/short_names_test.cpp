#include "short_names.h"

#include <gtest/gtest.h>

#include <string>

#include "windows_names.h"

namespace tolvane {
namespace {

bool couldBeShortName(std::string_view name, std::string_view longName) {
  const auto numbered = numberedShortName(toUtf16(name));
  if (!numbered) return false;
  for (const ShortNameSource& source : shortNameSources(toUtf16(longName))) {
    if (couldBeShortNameOf(*numbered, source)) return true;
  }
  return false;
}

// An entry that opens another's file by its short name overwrote it, on
// Windows and under Wine; an ordinary name with a "~" must stay possible.
TEST(ShortNames, ANameThatCanBeAnotherNamesShortNameIsFound) {
  const std::pair<std::string_view, std::string_view> aliases[] = {
      {"LONGFI~1.TXT", "longfilename.txt"},
      {"longfi~1.txt", "longfilename.txt"},      // compared as NTFS compares names
      {"LONGFI~4.TXT", "longfilename.txt"},      // the fourth of one stem
      {"LONGF~10.TXT", "longfilename.txt"},      // the stem gives way to the digits
      {"LO1A2B~1.TXT", "longfilename.txt"},      // Windows' hashed form after the fourth
      {"PROGRA~1", "Program Files"},             // a folder, blanks dropped
      {"MYFILE~1.HTM", "my file.html"},          // the extension cut to three
      {"ABC~1.TXT", "a.b.c.txt"},                // dots but the last dropped
      {"GITIGN~1", ".gitignore"},                // leading dots dropped
      {"A_B~1.TXT", "a+b.txt"},                  // "+" becomes "_"
      {"A_B~1.TXT", "a中b.txt"},                 // beyond ASCII: "_" ...
      {"AB~1.TXT", "a中b.txt"},                  // ... or nothing
      {"REPORT~1.TXT", "report~2024.txt"},       // a "~" in the long name too
      {"TOLVAN~1.EXE", "Tolvane Launcher.exe"},  // any long name of the folder
  };
  for (const auto& [name, longName] : aliases) {
    EXPECT_TRUE(couldBeShortName(name, longName)) << name << " " << longName;
  }
  const std::pair<std::string_view, std::string_view> apart[] = {
      {"report~2024.txt", "report-2024-final.txt"},  // not in the form of a short name
      {"LONGFI~1.TXT", "longfilename.dat"},          // another extension
      {"LONGFI~1", "longfilename.txt"},              // none where the long name has one
      {"LONGFI~1.TXT", "longfile.txt"},              // a short name itself gets no other
      {"README~1.TXT", "readme.txt"},
      {"LONG~1.TXT", "longfilename.txt"},    // Windows keeps 6 characters of this stem
      {"LONGFI~0.TXT", "longfilename.txt"},  // Windows counts from 1
      {"LONGFI~01.TXT", "longfilename.txt"},
      {"LONGFI~A.TXT", "longfilename.txt"},
      {"LOXYZW~1.TXT", "longfilename.txt"},    // not hexadecimal
      {"LONGFI~1.T.T", "longfilename.t.t"},    // two dots: no short name
      {"LONG FI~1.TXT", "longfilename.txt"},   // a blank: no short name
      {"LONGFIL~12.TXT", "longfilename.txt"},  // more than 8 characters
      {"~1.TXT", "longfilename.txt"},
      {"ᾈ~1.TXT", "ᾀ long.txt"},
  };
  for (const auto& [name, longName] : apart) {
    EXPECT_FALSE(couldBeShortName(name, longName)) << name << " " << longName;
  }
}

}  // namespace
}  // namespace tolvane
