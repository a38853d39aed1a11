/*
 * Writes ZIP files with libzip, edits their bytes where the library would not produce the wanted
 * defect, and runs extractArchive on them in a temporary directory. WriteZip does the building in
 * a fixed order: add entries, close, rename duplicates, then patch declared sizes. The tests
 * compare exact error texts, resulting modes and what exists on disk afterwards, so they also fix
 * at which point extraction stops.
 */
#include "core/selfupdate/extract.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "core/selfupdate/internal/temp_dir.h"

namespace brindlex::selfupdate {
namespace {

namespace fs = std::filesystem;
using internal::TempDir;

struct ZipEntry {
  std::string name;
  std::string content;
  mode_t mode = S_IFREG | 0644;
  // Because 0 means unpatched, a declared size of 0 cannot be forced onto an entry that has
  // content.
  uint32_t declared_size = 0;  // patched into both headers when not 0
};

// The modes differ on purpose, so that the normalised results can be told from the input. The
// order matters as well: the row without a build record takes the first three entries.
std::vector<ZipEntry> Runtime(const std::string& root = "Brindlex Desktop.app/") {
  return {
      {root + "Contents/MacOS/brindlex-client", "#!/bin/sh\n", S_IFREG | 0700},
      {root + "Contents/Info.plist", "<plist/>", S_IFREG | 0600},
      {root + "Contents/Resources/icon.icns", "icon", S_IFREG | 0744},
      {root + "Contents/Resources/client-build.json", "{}"},
  };
}

// memcpy allows unaligned offsets. It uses the host's byte order, so the ZIP fields read correctly
// on little-endian machines.
uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void SetLe32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Rewrites the declared uncompressed size of the named entry in its central
// directory record and its local header.
void PatchDeclaredSize(std::string& zip, const std::string& name, uint32_t size) {
  // The end record is searched from the back, since it follows the entries and the central
  // directory. Its field at 16 gives the offset of the first central record.
  const size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  size_t at = Le32(zip, eocd + 16);
  // The signature marks a central directory record; the walk ends at the first record of another
  // kind.
  while (Le32(zip, at) == 0x02014b50) {
    // Lengths are two-byte fields: four bytes are read and the cast keeps the lower two.
    const uint16_t name_len = static_cast<uint16_t>(Le32(zip, at + 28));
    const uint16_t extra_len = static_cast<uint16_t>(Le32(zip, at + 30));
    const uint16_t comment_len = static_cast<uint16_t>(Le32(zip, at + 32));
    if (zip.compare(at + 46, name_len, name) == 0) {
      SetLe32(zip, at + 24, size);
      // The central record's field at 42 leads to the local header, whose own uncompressed size
      // lies 22 bytes in. Both copies are changed so that they agree.
      SetLe32(zip, Le32(zip, at + 42) + 22, size);
      return;
    }
    // A record is 46 fixed bytes followed by name, extra field and comment.
    at += 46 + name_len + extra_len + comment_len;
  }
  FAIL() << "no entry " << name;
}

// Writes a stored ZIP of the entries (Unix modes in the external attributes).
// A repeated name is written under a stand-in of the same length and then
// patched, since the ZIP writer refuses duplicates.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  std::set<std::string> names;
  std::vector<std::pair<std::string, std::string>> renames;
  for (const ZipEntry& e : entries) {
    std::string name = e.name;
    if (!names.insert(name).second) {
      // A second "Brindlex Desktop.app/" is written as "0rindlex Desktop.app/", the next repeat
      // begins with "1". Equal length keeps the offsets and length fields in the file valid when
      // the name is put back.
      name[0] = static_cast<char>('0' + renames.size());
      renames.emplace_back(name, e.name);
    }
    zip_int64_t index;
    if (S_ISDIR(e.mode)) {
      index = zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The source refers to the content without copying it (last argument 0), so entries must
      // stay alive until zip_close has written the archive.
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
      zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(z);
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  // libzip writes the archive on close, so the bytes can be read back and edited only after this.
  ASSERT_EQ(zip_close(z), 0);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const auto& [stand_in, name] : renames) {
    // A name appears in the local header and again in the central directory, so the search goes on
    // after the first hit.
    for (size_t at = bytes.find(stand_in); at != std::string::npos; at = bytes.find(stand_in, at + 1)) {
      bytes.replace(at, name.size(), name);
    }
  }
  // Sizes are patched after the renames because the lookup goes by final name; with a repeated
  // name the first record is changed.
  for (const ZipEntry& e : entries) {
    if (e.declared_size != 0) PatchDeclaredSize(bytes, e.name, e.declared_size);
  }
  // The temporary stream is closed at the end of this statement, so the file is complete when the
  // test opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> ExtractListing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir));
  // Directory iteration has no fixed order; sorting makes the listing repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  // Zeroed so that a failed lstat yields mode 0, which matches none of the expected modes.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ExtractArchiveTest, ExtractsTheBundleWithItsModes) {
  // An archive may leave out the root directory entry, so both forms must extract alike.
  for (bool with_root : {true, false}) {
    TempDir dir;
    std::vector<ZipEntry> entries = Runtime();
    if (with_root) entries.insert(entries.begin(), {"Brindlex Desktop.app/", "", S_IFDIR | 0755});
    entries.push_back({"Brindlex Desktop.app/Contents/Empty/", "", S_IFDIR | 0755});
    entries.push_back({"Brindlex Desktop.app/Contents/Resources/tool", "x", S_IFREG | 0744});
    WriteZip(dir / "package.zip", entries);
    // Under this mask a file created with 0755 would end up 0700, so the test shows that modes do
    // not depend on the caller's umask. The old mask is restored before any assertion can leave
    // the test.
    const ::mode_t old_mask = ::umask(077);
    Error err = extractArchive(Context::Background(), dir / "package.zip", dir / "new.app");
    ::umask(old_mask);
    ASSERT_FALSE(err) << err.text();
    const std::string app = dir / "new.app";
    EXPECT_FALSE(fs::exists(app + "/Contents/Empty")) << "empty directories are not made";
    EXPECT_EQ(ModeOf(app + "/Contents/MacOS/brindlex-client"), 0755u);
    EXPECT_EQ(ModeOf(app + "/Contents/Resources/tool"), 0755u) << "0744 gives 0755";
    EXPECT_EQ(ModeOf(app + "/Contents/Info.plist"), 0644u) << "0600 gives 0644";
    EXPECT_EQ(dir.Read("new.app/Contents/MacOS/brindlex-client"), "#!/bin/sh\n");
  }
}

TEST(ExtractArchiveTest, RefusesWhatTheArchiveMustNotHold) {
  const std::string root = "Brindlex Desktop.app/";
  // Puts the extra entries after the runtime files or, with false, before them. A repeated file
  // must come after the original; an entry placed first is met before any file is written.
  auto with = [](std::vector<ZipEntry> extra, bool runtime_first = true) {
    std::vector<ZipEntry> entries = runtime_first ? Runtime() : std::vector<ZipEntry>{};
    entries.insert(entries.end(), extra.begin(), extra.end());
    if (!runtime_first) {
      std::vector<ZipEntry> r = Runtime();
      entries.insert(entries.end(), r.begin(), r.end());
    }
    return entries;
  };
  std::vector<ZipEntry> at_limit = Runtime(), over_limit;
  // Four runtime files and 4,092 directories make 4,096 entries. Directories suit this because
  // extraction creates nothing for them.
  for (int i = 0; at_limit.size() < kMaxArchiveEntries; ++i) {
    at_limit.push_back({root + "Contents/d" + std::to_string(i) + "/", "", S_IFDIR | 0755});
  }
  over_limit = at_limit;
  over_limit.push_back({root + "Contents/last/", "", S_IFDIR | 0755});
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    const char* want;
    bool destination_made;
  };
  // destination_made is false only for too many entries, as that check precedes mkdir. In the row
  // of two files, the runtime files hold 10 + 8 + 4 + 2 = 24 bytes and "a" one more; "b" declares
  // exactly 2^30, which passes the limit per file but brings the total to 2^30 + 25.
  for (const Case& c : std::vector<Case>{
           {"4,096 entries", at_limit, "", true},
           {"4,097 entries", over_limit, "Desktop update ZIP contains too many entries", false},
           {"a .. component", with({{root + "Contents/../x", "x"}}, false),
            "Desktop update ZIP path is invalid or duplicated", true},
           {"an entry beside Contents", with({{root + "Other", "x"}}),
            "Desktop update ZIP path is invalid or duplicated", true},
           {"a file repeated", with({{root + "Contents/Info.plist", "again"}}),
            "Desktop update ZIP path is invalid or duplicated", true},
           {"a second top-level folder", with({{"Other.app/Contents/x", "x"}}, false),
            "Desktop update ZIP has a foreign root", true},
           {"an absolute name", with({{"/tmp/x", "x"}}, false), "Desktop update ZIP has a foreign root", true},
           {"two roots", with({{root, "", S_IFDIR | 0755}, {root, "", S_IFDIR | 0755}}, false),
            "duplicate Desktop ZIP root", true},
           {"a symbolic link", with({{root + "Contents/link", "/etc/passwd", S_IFLNK | 0777}}, false),
            "Desktop update ZIP has a non-regular file", true},
           {"a set-user-id bit", with({{root + "Contents/suid", "x", S_IFREG | 04755}}, false),
            "Desktop update ZIP has privileged permissions", true},
           {"one file declared over 1 GiB", with({{root + "Contents/big", "x", S_IFREG | 0644, (1u << 30) + 1}}),
            "Desktop update ZIP file exceeds budget", true},
           {"two files declared over 1 GiB together",
            with({{root + "Contents/a", "a"}, {root + "Contents/b", "b", S_IFREG | 0644, 1u << 30}}),
            "Desktop update expanded size exceeds budget", true},
           {"content one byte longer than declared", with({{root + "Contents/long", "12345", S_IFREG | 0644, 4}}),
            "Desktop update ZIP expanded size mismatch", true},
           {"no build record",
            {Runtime()[0], Runtime()[1], Runtime()[2]},
            "Desktop update ZIP lacks required runtime file Contents/Resources/client-build.json", true},
       }) {
    TempDir dir;
    WriteZip(dir / "package.zip", c.entries);
    Error err = extractArchive(Context::Background(), dir / "package.zip", dir / "new.app");
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_EQ(fs::exists(dir / "new.app"), c.destination_made) << c.name;
    // Lists the whole temporary directory, so anything written beside new.app would show up.
    for (const std::string& name : ExtractListing(dir.path())) {
      EXPECT_TRUE(name == "package.zip" || name == "new.app" || name.starts_with("new.app/")) << c.name << ": " << name;
    }
    // "a" was extracted while the total still fitted; "b" was refused before its file was created.
    if (std::string_view(c.name) == "two files declared over 1 GiB together") {
      EXPECT_TRUE(fs::exists(dir / "new.app/Contents/a"));
      EXPECT_FALSE(fs::exists(dir / "new.app/Contents/b"));
    }
  }
}

TEST(ExtractArchiveTest, ExistingDestinationAndDamagedArchive) {
  TempDir dir;
  WriteZip(dir / "package.zip", Runtime());
  fs::create_directory(dir / "new.app");
  // The archive is sound here, so the error can come from mkdir finding the directory already
  // there.
  EXPECT_TRUE(Is(extractArchive(Context::Background(), dir / "package.zip", dir / "new.app"), ErrExist()));
  dir.Write("bad.zip", "not a zip");
  EXPECT_EQ(extractArchive(Context::Background(), dir / "bad.zip", dir / "other.app").text(), "Not a zip archive");
  // The archive is opened before the destination is made, so a damaged one leaves no directory
  // behind.
  EXPECT_FALSE(fs::exists(dir / "other.app"));
}

}  // namespace
}  // namespace brindlex::selfupdate
