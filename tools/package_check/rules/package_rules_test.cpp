#include "package_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zip_builder.h"

namespace tolvane {
namespace {

using testing::makeZip;
using testing::ZipEntry;

// The package: Tolvane.exe and entries below "Tolvane/" of these names (a
// name ending in "/" is a folder).
Expected<std::string> check(const std::vector<std::string>& names) {
  std::vector<ZipEntry> entries{{"Tolvane/Tolvane.exe", "MZ"}};
  for (const std::string& name : names) {
    entries.push_back(ZipEntry{"Tolvane/" + name, name.back() == '/' ? "" : "x"});
  }
  const std::string archive = makeZip(entries);
  MemorySource source(archive);
  return checkPackage(source);
}

// "n…n\n…n\…" holding `units` UTF-16 units below the install folder, each
// element of 250.
std::string nested(std::size_t units) {
  std::string name;
  while (units > 251) {
    name += std::string(250, 'n') + "/";
    units -= 251;
  }
  return name + std::string(units, 'x');
}

// Entries that land on one file or folder on a user's machine: on Windows,
// or under Wine, the later one overwrote the earlier or failed to open.
TEST(PackageRules, EntriesThatLandOnOneNameAreRefusedNamingBoth) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"ᾀ.txt", "ᾈ.txt"},
       "entries \"Tolvane/ᾀ.txt\" and \"Tolvane/ᾈ.txt\" land on the same file on Windows"},
      {{"ᾳ/", "ᾼ"},
       "entries \"Tolvane/ᾳ/\" and \"Tolvane/ᾼ\" land on the same folder on Windows (one as a "
       "folder, one as a file)"},
      {{"ῳ/x.txt", "ῼ"},
       "entries \"Tolvane/ῳ/x.txt\" and \"Tolvane/ῼ\" land on one name on Windows: the first "
       "needs a folder there, the second puts a file"},
      {{"a.txt", "a.txt"}, "entries \"Tolvane/a.txt\" and \"Tolvane/a.txt\" land on the same file"},
      {{"longfilename.txt", "LONGFI~1.TXT"},
       "entries \"Tolvane/longfilename.txt\" and \"Tolvane/LONGFI~1.TXT\" land on one name on "
       "Windows: \"LONGFI~1.TXT\" can be the 8.3 short name that Windows gives "
       "\"longfilename.txt\" where a volume keeps short names"},
      // Whichever comes first: over an earlier installation, the short name
      // may already be the long one's.
      {{"LONGFI~1.TXT", "longfilename.txt"},
       "entries \"Tolvane/LONGFI~1.TXT\" and \"Tolvane/longfilename.txt\" land on one name"},
      {{"Program Files/a.txt", "PROGRA~1/b.txt"},
       "entries \"Tolvane/Program Files/a.txt\" and \"Tolvane/PROGRA~1/b.txt\" land on one name "
       "on Windows: \"PROGRA~1\" can be the 8.3 short name that Windows gives \"Program Files\""},
      {{"data/my document.html", "data/x/", "data/mydocu~2.htm"},
       "\"mydocu~2.htm\" can be the 8.3 short name that Windows gives \"my document.html\""},
  };
  for (const auto& [names, message] : cases) {
    const Expected<std::string> checked = check(names);
    ASSERT_FALSE(checked.ok()) << message;
    EXPECT_NE(checked.status().error().find(message), std::string::npos)
        << checked.status().error();
  }
}

// Windows takes at most 32,767 UTF-16 units in a path, "\\?\" included:
// past that the installer cannot make the folder or file, under the longest
// install folder allowed for (99 units with "\\?\").
TEST(PackageRules, APathLongerThanWindowsTakesIsRefused) {
  const Expected<std::string> longest = check({nested(32767 - 100)});
  EXPECT_TRUE(longest.ok()) << longest.status().error();
  const std::string name = nested(32767 - 99);
  const Expected<std::string> over = check({name});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.status().error(),
            "entry \"Tolvane/" + name.substr(0, 52) + "…" + name.substr(name.size() - 60) +
                "\": its full path would be 32768 UTF-16 units (\\\\?\\ included) below an install "
                "folder such as C:\\Users\\<a user name of 64 units>\\AppData\\Local\\Tolvane, "
                "past the 32767 that Windows takes in a path");
}

// What Windows takes without a word stays releasable.
TEST(PackageRules, NamesWindowsKeepsApartPass) {
  const std::pair<std::vector<std::string>, std::string_view> cases[] = {
      {{"d/", "d/", "d/x.txt"}, "2 files, 1 folders, 3 bytes"},  // a folder repeated exactly
      {{"report~2024.txt", "report-2024-final.txt"}, "3 files, 0 folders, 4 bytes"},
      {{"LONGFI~1.TXT", "longfilename.dat"}, "3 files, 0 folders, 4 bytes"},
      {{"ᾀ.txt", "ᾳ/", "ϐ.txt", "Β.txt"}, "4 files, 1 folders, 5 bytes"},
      {{"资源/说明.txt", "资源/說明.txt"}, "3 files, 0 folders, 4 bytes"},
  };
  for (const auto& [names, totals] : cases) {
    const Expected<std::string> checked = check(names);
    ASSERT_TRUE(checked.ok()) << checked.status().error();
    EXPECT_EQ(checked.value(), totals);
  }
}

}  // namespace
}  // namespace tolvane
