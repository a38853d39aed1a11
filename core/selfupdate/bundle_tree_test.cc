/*
 * Builds small real bundles on disk, changes one thing in each and compares the exact error text
 * of verifyTree; a second test passes literal paths to validBundlePath. Table rows start from the
 * same eight-entry bundle that MakeBundle writes, so the row's change is what separates it from a
 * bundle that passes. Modes, links and owners are set through the file system itself, so the tests
 * depend on its support for them.
 */
#include "core/selfupdate/bundle_tree.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/selfupdate/internal/temp_dir.h"

namespace brindlex::selfupdate {
namespace {

namespace fs = std::filesystem;
using internal::TempDir;

// A bundle of the runtime files: root, Contents, MacOS, Resources and the
// four files make 8 entries.
void MakeBundle(const std::string& app) {
  fs::create_directories(app + "/Contents/MacOS");
  fs::create_directories(app + "/Contents/Resources");
  for (std::string_view file : kRuntimeFiles) std::ofstream(app + "/" + std::string(file)) << "x";
  // Modes are set outright because those from creation depend on the umask: under 002 the files
  // would be 0664, and group write alone is refused. The iterator does not yield app itself, hence
  // the separate chmod of the root.
  for (const auto& e : fs::recursive_directory_iterator(app)) ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  ::chmod(app.c_str(), 0755);
}

void AddFiles(const std::string& app, size_t count) {
  for (size_t i = 0; i < count; ++i) std::ofstream(app + "/Contents/Resources/f" + std::to_string(i)) << "";
}

TEST(VerifyTreeTest, Table) {
  struct Case {
    const char* name;
    void (*change)(const std::string& app);
    const char* want;
  };
  // The two limit rows count from MakeBundle's 8 entries: 4097 - 8 = 4089 added files give 4,097
  // entries and pass, one more gives 4,098 and fails. The row with another owner needs the right
  // to give files away, which usually means running as root.
  for (const Case& c : std::vector<Case>{
           {"the runtime files", [](const std::string&) {}, ""},
           {"4,097 entries", [](const std::string& app) { AddFiles(app, kMaxBundleEntries - 8); }, ""},
           {"4,098 entries", [](const std::string& app) { AddFiles(app, kMaxBundleEntries - 7); },
            "Desktop app contains too many entries"},
           {"a linked icon inside the bundle",
            [](const std::string& app) {
              fs::remove(app + "/Contents/Resources/icon.icns");
              // The target exists beside the link, so the refusal comes from the link itself and
              // not from a missing file.
              fs::create_symlink("client-build.json", app + "/Contents/Resources/icon.icns");
            },
            "Desktop app contains an unsafe entry"},
           {"an entry beside Contents", [](const std::string& app) { std::ofstream(app + "/README") << ""; },
            "Desktop app has an entry outside Contents"},
           {"a hard-linked file",
            [](const std::string& app) {
              // Both names lie inside the bundle, which shows that a link count above one is
              // enough for refusal.
              fs::create_hard_link(app + "/Contents/Info.plist", app + "/Contents/Resources/copy.plist");
            },
            "Desktop app has a non-regular or hardlinked file"},
           {"a group-writable file", [](const std::string& app) { ::chmod((app + "/Contents/Info.plist").c_str(), 0664); },
            "Desktop app contains an unsafe entry"},
           {"a set-user-id file",
            [](const std::string& app) { ::chmod((app + "/Contents/MacOS/brindlex-client").c_str(), 04755); },
            "Desktop app contains an unsafe entry"},
           {"another owner",
            [](const std::string& app) { ASSERT_EQ(::chown((app + "/Contents/Info.plist").c_str(), 65534, 65534), 0); },
            "Desktop app contains an unsafe entry"},
           {"a pipe", [](const std::string& app) { ::mkfifo((app + "/Contents/pipe").c_str(), 0644); },
            "Desktop app has a non-regular or hardlinked file"},
           {"no icon", [](const std::string& app) { fs::remove(app + "/Contents/Resources/icon.icns"); },
            "Desktop app lacks runtime file Contents/Resources/icon.icns"},
       }) {
    // A new directory for each row keeps one row's damage out of the next.
    TempDir dir;
    const std::string app = dir / "Brindlex Desktop.app";
    MakeBundle(app);
    c.change(app);
    EXPECT_EQ(verifyTree(app).text(), c.want) << c.name;
  }
  TempDir dir;
  dir.Write("file.app", "");
  ::chmod((dir / "file.app").c_str(), 0644);
  EXPECT_EQ(verifyTree(dir / "file.app").text(), "Desktop app root is not a directory");
}

TEST(VerifyTreeTest, ValidBundlePath) {
  for (const char* good : {"Contents", "Contents/MacOS/brindlex-client", "Contents/a..b"}) {
    EXPECT_TRUE(validBundlePath(good)) << good;
  }
  // "ContentsX" guards against a bare prefix comparison: after "Contents" the path must end or go
  // on with a slash.
  for (const char* bad : {"", "Other", "Contents/", "Contents//x", "Contents/./x", "Contents/../x", "Contents\\x",
                          "/Contents/x", "ContentsX"}) {
    EXPECT_FALSE(validBundlePath(bad)) << bad;
  }
}

}  // namespace
}  // namespace brindlex::selfupdate
