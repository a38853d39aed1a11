/*
 * Tests extraction end to end on archives built in memory and written to a temporary directory.
 * Extract puts the package beside an empty staging directory, runs the extraction with a chosen
 * byte limit and returns the result together with the directory. The tests then compare exact
 * error texts, or inspect modes, links and contents on disk. Tree supports the check that refused
 * archives leave nothing beside the bundle.
 */
#include "core/servicebootstrap/extract.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/servicebootstrap/internal/test_support.h"

namespace brindlex::servicebootstrap {
namespace {

using testing::AddServiceBundle;
using testing::TempDir;
using testing::ZipBuilder;

const std::string kApp = "Brindlex Service.app/";

// Holds the TempDir next to the result, so the directory lives as long as the object and a test
// can look at the files after Extract returns.
struct Extracted {
  Result<std::string> bundle;
  TempDir dir;
  std::string staging() const { return dir / "staging"; }
};

std::unique_ptr<Extracted> Extract(ZipBuilder zip, uint64_t limit = kMaxServiceExpandedBytes) {
  auto out = std::make_unique<Extracted>();
  std::filesystem::create_directories(out->staging());
  const std::string package = out->dir / "service.zip";
  EXPECT_TRUE(zip.Write(package));
  out->bundle = internal::extractServiceZipWithin(package, out->staging(), limit);
  return out;
}

// Every path under dir, so a test can see that nothing landed outside.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  // The iterator lists links to directories but does not descend into them. relative resolves
  // links, so a link appears under the path it leads to: "up" pointing from the bundle root to
  // ".." is listed as "staging".
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExtractTest, RefusedArchives) {
  struct Case {
    std::string name;
    ZipBuilder zip;
    std::string want;
  };
  // Starting from a complete bundle shows that the added entry causes the refusal, not the
  // completeness check at the end.
  ZipBuilder complete;
  AddServiceBundle(complete);
  // In the two cases with combined links, each link passes the textual check: "Contents/root"
  // leads to the bundle root, and "Contents/root/up" reads as "Contents". On disk, though, "up" is
  // made in the bundle root and leads to staging, so the third entry is refused when its path is
  // opened. In "existing link", Rename gives the second link the name of the first.
  std::vector<Case> cases = {
      {"climbing two levels", ZipBuilder(complete).File(kApp + "../../evil", "x"),
       "Service archive contains invalid path"},
      {"climbing one level", ZipBuilder(complete).File(kApp + "../evil", "x"), "Service archive entry escapes bundle root"},
      {"another top directory", ZipBuilder(complete).File("Other.app/x", "x"), "Service archive entry escapes bundle root"},
      {"absolute name", ZipBuilder().File("/etc/evil", "x"), "Service archive contains invalid path"},
      {"only a dot", ZipBuilder().File("./", ""), "Service archive contains invalid path"},
      {"absolute link", ZipBuilder(complete).Link(kApp + "Contents/l", "/etc/passwd"),
       "Service archive contains absolute symlink"},
      {"link climbing out", ZipBuilder(complete).Link(kApp + "Contents/l", "../../x"),
       "Service archive symlink escapes bundle"},
      {"links that together climb out",
       ZipBuilder(complete)
           .Link(kApp + "Contents/root", "..")
           .Link(kApp + "Contents/root/up", "..")
           .File(kApp + "Contents/root/up/evil", "x"),
       "Service archive entry escapes bundle root"},
      {"a directory through the links",
       ZipBuilder(complete)
           .Link(kApp + "Contents/root", "..")
           .Link(kApp + "Contents/root/up", "..")
           .Dir(kApp + "Contents/root/up/evil/"),
       "Service archive entry escapes bundle root"},
      {"a file written at the bundle root", ZipBuilder().File("Brindlex Service.app", "x"),
       "Service archive entry escapes bundle root"},
      {"existing link", ZipBuilder(complete).Link(kApp + "l", "Contents").Link(kApp + "m", "Contents").Rename("/m", "/l"),
       "create Service symlink: symlink l: File exists"},
      {"no hostd",
       ZipBuilder()
           .File(kApp + "Contents/Info.plist", "p")
           .File(kApp + "Contents/MacOS/Brindlex", "b"),
       "extracted Service bundle is incomplete"},
      {"no entries", ZipBuilder(), "Service archive entry count is out of bounds"},
  };
  // One more than kMaxServiceArchiveEntries. The count is checked before staging is touched.
  ZipBuilder many;
  for (int i = 0; i < 4097; ++i) many.File(kApp + "f" + std::to_string(i), "");
  cases.push_back({"4097 entries", many, "Service archive entry count is out of bounds"});
  for (Case& c : cases) {
    auto out = Extract(c.zip);
    ASSERT_FALSE(out->bundle.has_value()) << c.name;
    EXPECT_EQ(out->bundle.error().text(), c.want) << c.name;
    // Entries before the failing one stay on disk, so the check allows anything inside the bundle
    // but nothing else beside it.
    for (const std::string& path : Tree(out->dir.path())) {
      EXPECT_TRUE(path == "service.zip" || path == "staging" || path.starts_with("staging/" + kApp) ||
                  path == "staging/Brindlex Service.app")
          << c.name << " left " << path;
    }
  }
}

TEST(ExtractTest, NotAZip) {
  TempDir dir;
  testing::WriteFile(dir / "service.zip", "not a zip");
  Result<std::string> bundle = extractServiceZip(dir / "service.zip", dir.path());
  ASSERT_FALSE(bundle.has_value());
  // The rest of the message is libzip's own text, so the test compares just the prefix.
  EXPECT_TRUE(bundle.error().text().starts_with("open Service archive: ")) << bundle.error().text();
}

// Covers what successful extraction does with permission bits, repeated names and links. The
// second "twice" must replace the first, and the file written by way of Frameworks must land in
// Resources, since that link stays inside the bundle.
TEST(ExtractTest, ModesLinksAndOverwrites) {
  ZipBuilder zip;
  AddServiceBundle(zip)
      .Dir(kApp)
      .File(kApp + "Contents/Resources/open", "o", S_IFREG | 0777)
      .File(kApp + "Contents/Resources/setuid", "s", S_IFREG | 04755)
      .File(kApp + "Contents/Resources/none", "n", S_IFREG)
      .File(kApp + "Contents/Resources/twice", "first")
      .File(kApp + "Contents/Resources/twicf", "second")
      .Rename("twicf", "twice")
      .Link(kApp + "Contents/Frameworks", "Resources")
      .File(kApp + "Contents/Frameworks/through-link", "t");
  auto out = Extract(zip);
  ASSERT_TRUE(out->bundle.has_value()) << out->bundle.error().text();
  EXPECT_EQ(*out->bundle, out->staging() + "/Brindlex Service.app");
  const std::string res = *out->bundle + "/Contents/Resources/";
  struct Want {
    std::string file;
    mode_t mode;
  };
  for (const Want& w : {Want{"open", 0755}, Want{"setuid", 0755}, Want{"none", 0644}}) {
    struct stat st;
    ASSERT_EQ(::stat((res + w.file).c_str(), &st), 0) << w.file;
    // The mask 07777 includes the set-id and sticky bits, so 04755 arriving as 0755 proves that
    // the set-id bit is gone.
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.file;
  }
  std::ifstream twice(res + "twice");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(twice), {}), "second");
  EXPECT_EQ(std::filesystem::read_symlink(*out->bundle + "/Contents/Frameworks"), "Resources");
  EXPECT_TRUE(std::filesystem::exists(res + "through-link"));
}

TEST(ExtractTest, ExpandedSizeLimit) {
  ZipBuilder exact;
  AddServiceBundle(exact).File(kApp + "a", std::string(100, 'a')).File(kApp + "b", std::string(92, 'b'));
  // The bundle's own three files count too.
  const uint64_t bundle_bytes = std::string("<plist/>").size() + std::string("#!/bin/sh\n").size() + 5;
  // The bundle files take 8 + 10 + 5 = 23 bytes, so the limit is 215 and the total exactly 215.
  // One less, 214, leaves 91 bytes for the 92 of "b", which fails.
  EXPECT_TRUE(Extract(exact, bundle_bytes + 192)->bundle.has_value()) << "exactly at the limit";
  auto over = Extract(exact, bundle_bytes + 191);
  ASSERT_FALSE(over->bundle.has_value());
  EXPECT_EQ(over->bundle.error().text(), "Service archive expanded size exceeds limit");
}

TEST(ExtractTest, OneGibibyteAndOneByteIsTooMuch) {
  // 23 bytes of bundle files, then 1 GiB less those, then one byte more.
  ZipBuilder zip;
  // After "big" the total equals the limit, so "one" starts with an allowance of 0. The copy loop
  // still asks for one byte, gets it and reports the excess; an empty file would pass here.
  AddServiceBundle(zip).Zeros(kApp + "Contents/Resources/big", kMaxServiceExpandedBytes - 23)
      .File(kApp + "Contents/Resources/one", "x");
  auto out = Extract(zip);
  ASSERT_FALSE(out->bundle.has_value());
  EXPECT_EQ(out->bundle.error().text(), "Service archive expanded size exceeds limit");
}

}  // namespace
}  // namespace brindlex::servicebootstrap
