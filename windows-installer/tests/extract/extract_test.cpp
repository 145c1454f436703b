/*
 * Drives extractArchive over archives built in memory and written into WindowsModel, a model of
 * the user's drive that records any write outside the install folder as a violation. The cases
 * cover stored names that must land inside the folder or be refused, the layout over files already
 * present, ZIP64 records and data descriptors, and damaged archives with the text each must give
 * and what stays written. Further cases check kinds and read-only bits from host and attributes,
 * progress counts, and a failed read whose text must pass through unchanged. Every extraction ends
 * by checking that the model saw no violation.
 */
#include "extract.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <string>
#include <vector>

#include "windows_model.h"
#include "zip_builder.h"
#include "zip_reader.h"

namespace tolvane {
namespace {

using testing::buildZip;
using testing::kDosDirectory;
using testing::kDosReadOnly;
using testing::kHostMsdos;
using testing::kHostUnix;
using testing::makeZip;
using testing::unixMode;
using testing::ZipEntry;

// The model is built from the install folder and the home folder, and the extraction must touch
// nothing outside kRoot.
constexpr std::string_view kRoot = "C:\\Users\\maker\\AppData\\Local\\Tolvane";
constexpr std::string_view kHome = "C:\\Users\\maker";

// Prefixes the package's top folder, which the extraction drops once, so stored("a.txt") lands at
// kRoot\a.txt.
ZipEntry stored(const std::string& name, const std::string& data = "data") {
  return ZipEntry{"Tolvane/" + name, data};
}

// The exact text a refused name must produce, quoting the name as stored.
std::string illegal(const std::string& storedName) { return "非法压缩路径: " + storedName; }

// The absolute path of a file below kRoot, as the error texts quote it.
std::string inRoot(const std::string& relative) { return std::string(kRoot) + "\\" + relative; }

// The files in `model` by their paths below the root ("\\" between elements).
std::map<std::string, std::string> filesIn(const WindowsModel& model) {
  std::map<std::string, std::string> files;
  for (const WindowsModel::Entry& e : model.contents()) {
    // Folders, the root among them, are left out: only file contents are compared.
    if (!e.folder) files[e.path] = e.content;
  }
  return files;
}

// The extraction into a fresh model of the user's drive, from the user's
// home folder; the model must never have seen anything but files below the
// install folder.
class Extraction : public ::testing::Test {
 protected:
  // Returns "ok" or the error text so a failed expectation shows the message; every call also
  // checks the model for violations.
  std::string extract(const std::string& archive, std::string_view dest = kRoot) {
    MemorySource source(archive);
    const Status status = extractArchive(source, dest, model_);
    EXPECT_EQ(model_.violations(), std::vector<std::string>());
    return status.ok() ? "ok" : status.error();
  }

  // path (with "/") -> content, or nullopt for a folder; the root left out.
  std::map<std::string, std::optional<std::string>> files() const {
    std::map<std::string, std::optional<std::string>> out;
    for (const WindowsModel::Entry& e : model_.contents()) {
      // The root itself has the empty path.
      if (e.path.empty()) continue;
      std::string path = e.path;
      // Model paths use backslashes; the expectations are written with '/'.
      for (char& c : path) c = c == '\\' ? '/' : c;
      out[path] = e.folder ? std::nullopt : std::optional<std::string>(e.content);
    }
    return out;
  }

  WindowsModel model_{kRoot, kHome};
};

// Each stored name, and where its data must land below the install folder,
// or nothing when the extraction must refuse it as an illegal path.
struct NameCase {
  std::string name;
  std::optional<std::string> lands;
};
// Each element is 40 copies of one CJK character plus "-i" and its separator, 43 characters; 8 of
// them and "f.txt" make 349, past MAX_PATH's 260, and the name must still land.
const std::string kLongName = [] {
  std::string name;
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 40; ++k) name += "长";
    name += "-" + std::to_string(i) + "/";
  }
  return name + "f.txt";  // well past MAX_PATH in all
}();
// Read across the rows: a '..' that leaves the top folder is refused, even when it comes back to a
// name like ours. Drive letters, device prefixes, reserved device names, a stream colon and an
// embedded NUL are refused. Leading slashes are dropped, trailing dots and spaces are trimmed,
// bytes that are not UTF-8 become U+FFFD, and only the first "Tolvane/" is removed.
const NameCase kNameCases[] = {
    {"Tolvane/../x", {}},
    {"Tolvane/..\\x", {}},
    {"Tolvane/a/../../x", {}},
    {"Tolvane/../Tolvane2/x", {}},  // a sibling whose name starts like ours
    {"Tolvane/../evil.exe", {}},
    {"../x", {}},
    {"Tolvane//abs", "abs"},
    {"Tolvane/\\abs", "abs"},
    {"/abs", "abs"},
    {"\\abs", "abs"},
    {"Tolvane/C:\\x", {}},
    {"Tolvane/C:x", {}},
    {"Tolvane/\\\\server\\share\\x", "server/share/x"},
    {"Tolvane///server/share/x", "server/share/x"},
    {"Tolvane/\\\\?\\C:\\x", {}},
    {"Tolvane/\\\\.\\C:\\x", {}},
    {"Tolvane/\\??\\C:\\x", {}},
    {"Tolvane/CON", {}},
    {"Tolvane/nul.txt", {}},
    {"Tolvane/COM1", {}},
    {"Tolvane/sub/lpt1.log", {}},
    {"Tolvane/conout$", {}},
    {"Tolvane/a.exe.", "a.exe"},
    {"Tolvane/a.exe ", "a.exe"},
    {"Tolvane/a.exe. . ", "a.exe"},
    {"Tolvane/x./f", "x/f"},
    {"Tolvane/f:stream", {}},
    {std::string("Tolvane/a.txt\0/../../../x", 25), {}},
    {std::string("Tolvane/a\0.exe", 14), {}},
    {"Tolvane/bad-\xff\xfe.txt", "bad-\uFFFD\uFFFD.txt"},
    {"Tolvane/．．／x", "．．／x"},  // full-width dots and slash are ordinary characters
    {"Tolvane/¥..¥x", "¥..¥x"},
    {"Tolvane/" + kLongName, kLongName},
    {"Tolvane/a/../b.txt", "b.txt"},
    {"Tolvane/Tolvane/x", "Tolvane/x"},
    {"other/x.txt", "other/x.txt"},
    {"Tolvane/sub/./y.txt", "sub/y.txt"},
};

TEST_F(Extraction, EveryNameLandsInsideOrIsRefused) {
  for (const NameCase& c : kNameCases) {
    // A fresh model per name, so one case's file cannot satisfy another's expectation.
    WindowsModel model(kRoot, kHome);
    const std::string archive = makeZip({ZipEntry{c.name, "payload"}});
    MemorySource source(archive);
    const Status status = extractArchive(source, kRoot, model);
    EXPECT_EQ(model.violations(), std::vector<std::string>()) << c.name;
    std::map<std::string, std::string> written = filesIn(model);
    if (!c.lands) {
      // A refused name fails the whole extraction and must leave no file behind.
      EXPECT_EQ(status.error(), illegal(c.name)) << c.name;
      EXPECT_TRUE(written.empty()) << c.name;
      continue;
    }
    std::string expected = *c.lands;
    // filesIn keys use backslashes.
    for (char& ch : expected) ch = ch == '/' ? '\\' : ch;
    EXPECT_TRUE(status.ok()) << c.name << ": " << status.error();
    EXPECT_EQ(written, (std::map<std::string, std::string>{{expected, "payload"}})) << c.name;
  }
}

// The top folder goes once, entries outside it keep their place, the later
// of two equal names wins, and files the archive does not name stay.
TEST_F(Extraction, PackageLayoutOverWhatWasThereBefore) {
  // A file the archive does not name, which must survive the extraction.
  ASSERT_TRUE(model_.putFile("data\\user-settings.ini", "mine").ok());
  // The top-folder entry itself, a deflated (method 8) file of 100000 bytes, a second Tolvane
  // level, an entry outside the top folder, two names that differ only in case, a CJK path, and an
  // empty folder and file.
  const std::string archive = makeZip({
      ZipEntry{"Tolvane/", "", 0, kHostMsdos, kDosDirectory},
      stored("Tolvane.exe", "exe"),
      ZipEntry{"Tolvane/data/a.txt", std::string(100000, 'a'), 8},
      stored("Tolvane/x", "inner"),
      ZipEntry{"other/x.txt", "other"},
      stored("twice.txt", "first"),
      stored("TWICE.txt", "second"),
      stored("资源/说明.txt", "中文"),
      ZipEntry{"Tolvane/empty/", "", 0, kHostMsdos, kDosDirectory},
      stored("empty.txt", ""),
  });
  ASSERT_EQ(extract(archive), "ok");
  using Files = std::map<std::string, std::optional<std::string>>;
  // Folders appear as nullopt; data holds both the extracted a.txt and the kept settings file.
  EXPECT_EQ(files(), (Files{
                         {"Tolvane.exe", "exe"},
                         {"data", std::nullopt},
                         {"data/a.txt", std::string(100000, 'a')},
                         {"data/user-settings.ini", "mine"},
                         {"Tolvane", std::nullopt},
                         {"Tolvane/x", "inner"},
                         {"other", std::nullopt},
                         {"other/x.txt", "other"},
                         {"twice.txt", "second"},  // the first spelling stays, as on NTFS
                         {"资源", std::nullopt},
                         {"资源/说明.txt", "中文"},
                         {"empty", std::nullopt},
                         {"empty.txt", ""},
                     }));
}

TEST_F(Extraction, AnEmptyArchiveMakesTheInstallFolder) {
  // Three levels below home, none of which the model holds yet.
  const std::string dest = std::string(kHome) + "\\deep\\er\\Tolvane";
  WindowsModel model(dest, kHome);
  const std::string archive = makeZip({});
  MemorySource source(archive);
  ASSERT_TRUE(extractArchive(source, dest, model).ok());
  // Only the root: an empty-path folder that is not read-only and has no content.
  const std::vector<WindowsModel::Entry> onlyTheFolder = {{"", true, false, ""}};
  EXPECT_EQ(model.contents(), onlyTheFolder);
}

TEST_F(Extraction, Zip64RecordsAndDataDescriptorsAreRead) {
  std::string random(70000, '\0');
  for (std::size_t i = 0; i < random.size(); ++i)
    random[i] = static_cast<char>(i * 2654435761u >> 13);
  for (const bool zip64 : {false, true}) {
    WindowsModel model(kRoot, kHome);
    // A deflated a.bin, plus a stored b.txt and a deflated c.txt that both set the last ZipEntry
    // field; the archive is built once without ZIP64 and once with it.
    const std::string archive = makeZip(
        {ZipEntry{"Tolvane/a.bin", random, 8}, ZipEntry{"Tolvane/b.txt", "b", 0, 0, 0, 0, true},
         ZipEntry{"Tolvane/c.txt", "c", 8, 0, 0, 0, true}},
        zip64);
    // PK\x06\x06 is the signature of the ZIP64 end-of-central-directory record, which must be
    // present exactly when ZIP64 was asked for.
    ASSERT_EQ(archive.find("PK\x06\x06") != std::string::npos, zip64);
    MemorySource source(archive);
    const Status status = extractArchive(source, kRoot, model);
    ASSERT_TRUE(status.ok()) << status.error();
    // Entries compare as path, folder, read-only and content.
    const std::vector<WindowsModel::Entry> expected = {{"", true, false, ""},
                                                       {"a.bin", false, false, random},
                                                       {"b.txt", false, false, "b"},
                                                       {"c.txt", false, false, "c"}};
    EXPECT_EQ(model.contents(), expected) << zip64;
  }
}

// Each archive fails at its second entry: what the extraction says, and
// whether the failing entry's file may be there (no: refused before any
// data; nullopt: the archive is refused before anything is written).
struct DamageCase {
  const char* what;
  std::string archive;
  std::string expected;
  std::optional<bool> partial;
};

// The damaged entry sits between two good ones, so the test can see that the first stays written
// and that the extraction stops before the third.
std::string damaged(ZipEntry second) {
  return makeZip({stored("first.txt", "first"), std::move(second), stored("later.txt")});
}

std::vector<DamageCase> damageCases() {
  const std::string thousand(1000, 'x');
  ZipEntry withCrc = stored("bad.bin", thousand);
  // A CRC-32 that does not match the 1000 stored bytes.
  withCrc.crc = 0x12345678;
  ZipEntry deflatedCrc{"Tolvane/bad.bin", thousand, 8};
  deflatedCrc.crc = 1;
  ZipEntry zeroCrcDescriptor = stored("bad.bin", thousand);
  zeroCrcDescriptor.crc = 0;
  zeroCrcDescriptor.flags = 0x08;  // the flag alone: the sizes stay in the headers
  ZipEntry longer = stored("bad.bin", thousand);
  // Sizes smaller (10) and larger (5000) than the 1000 bytes actually stored.
  longer.size = 10;
  ZipEntry shorter = stored("bad.bin", thousand);
  shorter.size = 5000;
  ZipEntry pastEnd = stored("bad.bin", thousand);
  // Both sizes reach far past the end of the archive.
  pastEnd.size = pastEnd.compressedSize = 1000000;
  ZipEntry noData = stored("bad.bin", "");
  // Claims 5 bytes while none follow.
  noData.size = 5;
  ZipEntry bzip2 = stored("bad.bin", thousand);
  // Method 12 is bzip2 in the ZIP format; 77 is a method the extraction does not know.
  bzip2.method = 12;
  ZipEntry unknown = stored("bad.bin");
  unknown.method = 77;
  ZipEntry encrypted = stored("bad.bin");
  // General-purpose flag bit 0 marks the entry as encrypted.
  encrypted.flags = 1;
  // The WinZip AES extra field: AE-2, AES-256, data deflated inside.
  ZipEntry aes = stored("bad.bin", thousand);
  aes.method = 99;
  aes.flags = 1;
  aes.extra = std::string(
      "\x01\x99\x07\x00\x02\x00"
      "AE\x03\x08\x00",
      11);

  testing::BuiltZip corrupt =
      testing::buildZip({stored("first.txt", "first"), ZipEntry{"Tolvane/bad.bin", thousand, 8},
                         stored("later.txt")});
  corrupt.bytes[corrupt.dataOffsets[1]] = '\xff';  // deflate block type 3 does not exist

  // Two directories the library could have read, one with a data
  // descriptor on the entry: whether its stored CRC-32 of 0 is checked
  // would depend on which one the library took.
  ZipEntry zeroCrc = stored("a.bin", thousand);
  zeroCrc.crc = 0;
  const std::string single = makeZip({zeroCrc});
  // With no archive comment, the end-of-central-directory record is the last 22 bytes.
  const std::size_t end = single.size() - 22;
  // Reads a little-endian 16-bit field of that record. The directory's size and offset sit at 12
  // and 16, and for an archive this small their low 16 bits are the whole value.
  const auto field = [&single, end](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(single[end + at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(single[end + at + 1])) << 8;
  };
  const std::size_t directoryAt = field(16), directorySize = field(12);
  std::string secondDirectory = single.substr(directoryAt, directorySize);
  // Byte 8 of a central-directory header holds the low flag bits, and 0x08 marks a data
  // descriptor, so the copy differs from the original only there.
  secondDirectory[8] = static_cast<char>(secondDirectory[8] | 0x08);
  std::string secondEnd = single.substr(end);
  // The copy starts where the original directory ended, so the second end record points at it; the
  // original end record, left in between, still points at the first directory.
  secondEnd[16] = static_cast<char>((directoryAt + directorySize) & 0xFF);
  secondEnd[17] = static_cast<char>((directoryAt + directorySize) >> 8);
  const std::string twoDirectories =
      single.substr(0, end) + secondDirectory + single.substr(end) + secondEnd;

  // Records that point past the archive's end, or promise a ZIP64 field
  // that is not there: damage, whatever the library calls it.
  testing::BuiltZip pastTheEnd = buildZip({stored("first.txt", "first"), stored("bad.bin")});
  const std::size_t secondRecord =
      pastTheEnd.bytes.find("PK\x01\x02", pastTheEnd.bytes.find("PK\x01\x02") + 4);
  // Bytes 42 to 45 of the header hold the local-header offset, so setting its top byte makes the
  // offset at least 0x70000000, which is 1879048192.
  pastTheEnd.bytes[secondRecord + 45] = 0x70;  // its local header at 1.8 GB
  ZipEntry saturated = stored("bad.bin");
  // 0xFFFFFFFF in a size field says the real value is in a ZIP64 extra field, which this entry
  // does not have.
  saturated.size = 0xFFFFFFFF;

  // Cutting 10 bytes breaks the 22-byte end record; cutting 40 from the two-entry archive also
  // cuts into its directory.
  const std::string one = makeZip({stored("a")});
  const std::string two = makeZip({stored("a"), stored("b")});
  return {
      {"not a zip", std::string(300, 'n'), "zip: not a valid zip file", std::nullopt},
      {"empty file", "", "zip: not a valid zip file", std::nullopt},
      {"truncated end record", one.substr(0, one.size() - 10), "zip: not a valid zip file",
       std::nullopt},
      {"truncated directory", two.substr(0, two.size() - 40), "zip: not a valid zip file",
       std::nullopt},
      {"two directories that disagree", twoDirectories, "zip: not a valid zip file", std::nullopt},
      {"a local header past the end", pastTheEnd.bytes, "zip: not a valid zip file", false},
      {"a saturated size without its ZIP64 field", damaged(saturated), "zip: not a valid zip file",
       std::nullopt},
      {"stored crc", damaged(withCrc), "zip: checksum error", true},
      {"deflated crc", damaged(deflatedCrc), "zip: checksum error", true},
      {"crc of 0 with a data descriptor", damaged(zeroCrcDescriptor), "zip: checksum error", true},
      {"data longer than its size", damaged(longer), "zip: not a valid zip file", true},
      {"data shorter than its size", damaged(shorter), "unexpected EOF", true},
      {"data past the end of the file", damaged(pastEnd), "unexpected EOF", true},
      {"no data for its size", damaged(noData), "unexpected EOF", true},
      {"corrupt deflate stream", corrupt.bytes, "zip: not a valid zip file", true},
      {"bzip2", damaged(bzip2), "zip: unsupported compression algorithm", false},
      {"unknown method", damaged(unknown), "zip: unsupported compression algorithm", false},
      {"encrypted", damaged(encrypted), "zip: unsupported compression algorithm", false},
      {"AES encrypted", damaged(aes), "zip: unsupported compression algorithm", false},
  };
}

TEST_F(Extraction, DamagedArchivesSayWhatAndKeepWhatCameBefore) {
  for (const DamageCase& c : damageCases()) {
    // A fresh model per case, since each case expects a different state afterwards.
    WindowsModel model(kRoot, kHome);
    MemorySource source(c.archive);
    const Status status = extractArchive(source, kRoot, model);
    EXPECT_EQ(status.error(), c.expected) << c.what;
    EXPECT_EQ(model.violations(), std::vector<std::string>()) << c.what;
    std::map<std::string, std::string> written = filesIn(model);
    if (!c.partial) {
      // Refused before anything is written: not even the install folder may exist.
      EXPECT_TRUE(model.contents().empty()) << c.what;
      continue;
    }
    // The entry before the damage stays written, and the one after it is never reached.
    EXPECT_EQ(written["first.txt"], "first") << c.what;
    EXPECT_EQ(written.count("later.txt"), 0u) << c.what;
    // bad.bin exists only for damage that was met while its data was being written.
    EXPECT_EQ(written.count("bad.bin"), *c.partial ? 1u : 0u) << c.what;
  }
}

// Streaming writers leave the CRC-32 at 0 when they cannot go back and fill
// it in; the archive's digest already vouches for its data.
TEST_F(Extraction, AStoredCrcOfZeroIsNotComparedWithoutADataDescriptor) {
  // Stored (0) and deflated (8) alike; compare the damage case with a data descriptor, where a
  // CRC-32 of 0 is compared and fails.
  for (const std::uint16_t method : {0, 8}) {
    WindowsModel model(kRoot, kHome);
    ZipEntry entry{"Tolvane/a.bin", std::string(1000, 'x'), method};
    entry.crc = 0;
    const std::string archive = makeZip({entry});
    MemorySource source(archive);
    ASSERT_TRUE(extractArchive(source, kRoot, model).ok()) << method;
    // The last model entry is a.bin, the only file.
    EXPECT_EQ(model.contents().back().content, std::string(1000, 'x'));
  }
}

// Folder or file, read-only or not, from the host system and the attributes.
TEST_F(Extraction, KindAndReadOnlyFromHostAndAttributes) {
  struct Kind {
    const char* name;
    std::uint8_t host;
    std::uint32_t attributes;
    bool folder;
    bool readOnly;
  };
  // By these rows, a trailing '/' makes a folder whatever the mode, and for Unix hosts a file is
  // read-only exactly when the owner-write bit 0200 is clear. Links and FIFOs become plain files,
  // and read-only is never checked on folders.
  const Kind kinds[] = {
      {"dos-file", kHostMsdos, 0, false, false},
      {"dos-readonly", kHostMsdos, kDosReadOnly, false, true},
      {"dos-dir-without-slash", kHostMsdos, kDosDirectory, true, false},
      {"dos-readonly-dir/", kHostMsdos, kDosDirectory | kDosReadOnly, true, false},
      {"ntfs-readonly", 11, kDosReadOnly, false, true},
      {"vfat-dir", 14, kDosDirectory, true, false},
      {"unix-644", kHostUnix, unixMode(0100644), false, false},
      {"unix-444", kHostUnix, unixMode(0100444), false, true},
      {"unix-200", kHostUnix, unixMode(0100200), false, false},
      {"unix-dir-without-slash", kHostUnix, unixMode(040755), true, false},
      {"unix-file-mode-with-slash/", kHostUnix, unixMode(0100644), true, false},
      {"unix-link", kHostUnix, unixMode(0120777), false, false},
      {"unix-readonly-link", kHostUnix, unixMode(0120555), false, true},
      {"unix-fifo", kHostUnix, unixMode(010644), false, false},
      {"osx-444", 19, unixMode(0100444), false, true},
      {"hpfs-no-mode", 6, 0x20, false, true},  // other hosts carry no permission bits
  };
  std::vector<ZipEntry> entries;
  for (const Kind& k : kinds) {
    const std::string name = k.name;
    // Folder entries carry no data, and each file's content names it, so a file that lands on the
    // wrong path shows up.
    entries.push_back(ZipEntry{"Tolvane/" + name, name.back() == '/' ? "" : "->" + name, 0, k.host,
                               k.attributes});
  }
  ASSERT_EQ(extract(makeZip(entries)), "ok");
  std::map<std::string, WindowsModel::Entry> byPath;
  for (const WindowsModel::Entry& e : model_.contents()) byPath[e.path] = e;
  for (const Kind& k : kinds) {
    std::string name = k.name;
    // Model paths carry no trailing slash.
    if (name.back() == '/') name.pop_back();
    const WindowsModel::Entry& e = byPath[name];
    EXPECT_EQ(e.folder, k.folder) << name;
    if (k.folder) continue;
    EXPECT_EQ(e.content, "->" + name) << name;  // a link's target text is the file's content
    EXPECT_EQ(e.readOnly, k.readOnly) << name;
  }
}

TEST_F(Extraction, TheTopFolderItselfAsAFolderEntryAndAsAFile) {
  // "Tolvane/." names the install folder itself, which is already there as a folder.
  EXPECT_EQ(extract(makeZip({ZipEntry{"Tolvane/.", "", 0, kHostMsdos, kDosDirectory}})), "ok");
  // As a file it names the install folder, which cannot be opened as one.
  EXPECT_EQ(extract(makeZip({ZipEntry{"Tolvane/.", "x"}})),
            "open " + std::string(kRoot) + ": Access is denied");
}

TEST_F(Extraction, AReadOnlyFileFromAnEarlierInstallationStopsTheNext) {
  // Left read-only by the earlier installation; the third argument marks it so.
  ASSERT_TRUE(model_.putFile("locked.dll", "v1", true).ok());
  ASSERT_TRUE(model_.putFile("a.txt", "old").ok());
  const std::string archive =
      makeZip({stored("a.txt", "a"), stored("locked.dll", "v2"), stored("z.txt", "z")});
  // The extraction stops at the read-only file, after a.txt and before z.txt.
  EXPECT_EQ(extract(archive), "open " + inRoot("locked.dll") + ": Access is denied");
  EXPECT_EQ(files()["a.txt"], "a");  // rewritten before the failure
  EXPECT_EQ(files()["locked.dll"], "v1");
  EXPECT_EQ(files().count("z.txt"), 0u);
}

TEST_F(Extraction, AFileWhereAFolderMustGoIsAMkdirError) {
  // A file named d blocks both the folder a nested file needs and a folder entry of that name.
  ASSERT_TRUE(model_.putFile("d", "a file").ok());
  EXPECT_EQ(extract(makeZip({stored("d/d/a.txt")})),
            "mkdir " + inRoot("d") + ": Cannot create a file when that file already exists");
  EXPECT_EQ(extract(makeZip({stored("d/", "")})),
            "mkdir " + inRoot("d") + ": Cannot create a file when that file already exists");
}

TEST_F(Extraction, ProgressCountsWhatTheDirectoryAnnouncesAndWhatWasWritten) {
  // Two files (600000 + 5 bytes) and two folder entries; folders count neither as files nor as
  // bytes.
  const std::string archive = makeZip({ZipEntry{"Tolvane/", "", 0, kHostMsdos, kDosDirectory},
                                       ZipEntry{"Tolvane/big", std::string(600000, 'b'), 8},
                                       stored("sub/", ""), stored("small", "12345")});
  std::vector<ExtractionCounts> seen;
  MemorySource source(archive);
  // Only the progress hook is set.
  const ExtractionHooks hooks{[&seen](const ExtractionCounts& c) { seen.push_back(c); }, {}};
  ASSERT_TRUE(extractArchive(source, kRoot, model_, hooks).ok());
  ASSERT_FALSE(seen.empty());
  for (const ExtractionCounts& c : seen) {
    EXPECT_EQ(c.totalFiles, 2u);
    EXPECT_EQ(c.totalBytes, 600005u);
  }
  EXPECT_EQ(seen.back().files, 2u);
  EXPECT_EQ(seen.back().bytes, 600005u);
  EXPECT_GE(seen.size(), 4u);  // the big file in pieces, as it is written
}

// A read that fails keeps the source's own text, wherever the library
// meets it.
TEST_F(Extraction, AFailedReadIsTheSourcesOwnError) {
  // Fails, with a text of its own, every read that reaches past failFrom and starts inside the
  // file.
  class FailingSource final : public ArchiveSource {
   public:
    FailingSource(std::string bytes, std::uint64_t failFrom)
        : bytes_(std::move(bytes)), failFrom_(failFrom) {}
    std::uint64_t size() const override { return bytes_.size(); }
    Expected<std::size_t> readAt(std::uint64_t offset, char* data, std::size_t size) override {
      if (offset + size > failFrom_ && offset < bytes_.size()) {
        return Status::failure("read C:\\a.zip: The device is not ready");
      }
      // Reads that stay at or below failFrom, or start at or after the end, are served by a
      // MemorySource over the same bytes.
      return MemorySource(bytes_).readAt(offset, data, size);
    }

   private:
    std::string bytes_;
    std::uint64_t failFrom_;
  };
  const testing::BuiltZip built =
      buildZip({stored("a.txt", std::string(5000, 'a')), stored("b.txt", std::string(5000, 'b'))});
  // A failFrom of 0 fails every read of one byte or more inside the file; the second entry's data
  // offset lets the reads that end before it succeed.
  for (const std::uint64_t failFrom : {std::uint64_t{0}, std::uint64_t{built.dataOffsets[1]}}) {
    WindowsModel model(kRoot, kHome);
    FailingSource source(built.bytes, failFrom);
    // The source's own text must come back unchanged, not a libzip read code.
    EXPECT_EQ(extractArchive(source, kRoot, model).error(),
              "read C:\\a.zip: The device is not ready")
        << failFrom;
  }
}

TEST(ZipErrors, MapOntoTheUserFacingTexts) {
  const std::pair<int, std::string> cases[] = {
      {ZIP_ER_NOZIP, "zip: not a valid zip file"},
      {ZIP_ER_INCONS, "zip: not a valid zip file"},
      {ZIP_ER_MULTIDISK, "zip: not a valid zip file"},
      {ZIP_ER_ZLIB, "zip: not a valid zip file"},
      {ZIP_ER_SEEK, "zip: not a valid zip file"},
      {ZIP_ER_INVAL, "zip: not a valid zip file"},
      {ZIP_ER_NOENT, "zip: not a valid zip file"},
      {ZIP_ER_CRC, "zip: checksum error"},
      {ZIP_ER_EOF, "unexpected EOF"},
      {ZIP_ER_COMPNOTSUPP, "zip: unsupported compression algorithm"},
      {ZIP_ER_ENCRNOTSUPP, "zip: unsupported compression algorithm"},
      {ZIP_ER_NOPASSWD, "zip: unsupported compression algorithm"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(zipFailure(code).error(), text) << code;
  // A code outside the table keeps libzip's own message after the "zip: " prefix, so the text must
  // be longer than the prefix.
  EXPECT_EQ(zipFailure(ZIP_ER_MEMORY).error().rfind("zip: ", 0), 0u);
  EXPECT_GT(zipFailure(ZIP_ER_MEMORY).error().size(), 5u);
}

}  // namespace
}  // namespace tolvane
