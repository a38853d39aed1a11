/*
 * Runs path resolution, bundle detection, the state file and the folder choice against real files
 * in temporary directories. PathsIn gives each test its own four paths, and the test then creates
 * just the ones its case needs. The last test changes a directory's owner to kNobody and runs the
 * choice in child processes under that user, so the test process itself needs root privileges.
 */
#include "core/servicebootstrap/detection.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/servicebootstrap/internal/test_support.h"

// Policies below name only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace brindlex::servicebootstrap {
namespace {

using testing::MakeServiceBundle;
using testing::TempDir;
using testing::WriteFile;

// Only names the four directories; none is created here. Tests rely on that to see which ones the
// code makes itself.
ResolvedPaths PathsIn(const TempDir& dir) {
  return {dir / "system", dir / "user", dir / "state", dir / "data"};
}

// Finds a probe left behind by canWriteDirectory. The error code makes a missing folder look
// empty, giving false instead of an exception.
bool HasProbe(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with(".brindlex-service-probe-")) return true;
  }
  return false;
}

TEST(ResolvePathsTest, DefaultsAndAMissingHome) {
  // The test changes HOME for the whole process, so the old value is kept and put back at the end;
  // an empty string stands for nothing to restore.
  const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/u", 1);
  // Only state_dir is given: it must survive unchanged while the other three take their defaults,
  // two of them built from HOME.
  Result<ResolvedPaths> paths = ResolvePaths({.state_dir = "/s"});
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->system_apps_dir, "/Applications");
  EXPECT_EQ(paths->user_apps_dir, "/home/u/Applications");
  EXPECT_EQ(paths->state_dir, "/s");
  EXPECT_EQ(paths->service_data_root, "/home/u/.brindlex");

  ::unsetenv("HOME");
  // A single missing directory, service_data_root, is enough to require HOME.
  Result<ResolvedPaths> missing = ResolvePaths({.state_dir = "/s", .user_apps_dir = "/u"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "resolve user home directory: $HOME is not defined");
  // Filling that last gap removes the need for HOME, although system_apps_dir is still empty and
  // takes its fixed default.
  Result<ResolvedPaths> given = ResolvePaths({.state_dir = "/s", .user_apps_dir = "/u", .service_data_root = "/d"});
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->system_apps_dir, "/Applications");
  if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
}

TEST(DetectionTest, BundleValidity) {
  TempDir dir;
  // make builds the file layout at the bundle path it is given, and valid is the verdict expected
  // for that layout.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"complete", [](const std::string& b) { MakeServiceBundle(b); }, true},
      {"no Info.plist", [](const std::string& b) { WriteFile(b + "/Contents/MacOS/Brindlex"); }, false},
      {"executable is a directory",
       [](const std::string& b) {
         std::filesystem::create_directories(b + "/Contents/MacOS/Brindlex");
         WriteFile(b + "/Contents/Info.plist");
       },
       false},
      {"a link to a complete bundle",
       [&](const std::string& b) {
         // The real bundle sits beside the link under another name. The link is accepted because
         // stat follows it to the directory.
         MakeServiceBundle(b + ".real");
         std::filesystem::create_directory_symlink(b + ".real", b);
       },
       true},
      {"a file", [](const std::string& b) { WriteFile(b); }, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A numbered parent per case ("case0", "case1", ...) lets all use the same bundle name without
    // seeing each other's files.
    const std::string bundle = dir / ("case" + std::to_string(i++)) + "/Brindlex Service.app";
    c.make(bundle);
    EXPECT_EQ(isValidServiceBundle(bundle), c.valid) << c.name;
  }
  EXPECT_FALSE(isValidServiceBundle(""));
}

TEST(DetectionTest, SystemFolderFirstThenUserThenARunningService) {
  TempDir dir;
  const ResolvedPaths paths = PathsIn(dir);
  EXPECT_EQ(DetectInstalled(paths), std::nullopt);

  const std::string lock = dir / "data/service.lock";
  WriteFile(lock, "");
  EXPECT_EQ(DetectInstalled(paths), std::nullopt) << "an unlocked service.lock is no running service";
  // An flock belongs to the open file description, not the process, so this descriptor can play
  // the running service while detection checks the same path from within the test.
  const int holder = ::open(lock.c_str(), O_RDWR);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  EXPECT_EQ(DetectInstalled(paths), lock);

  // The lock stays held from here on, so the next two checks show that a bundle outranks a running
  // service, and that the system folder outranks the user's.
  MakeServiceBundle(dir / "user/Brindlex Service.app");
  EXPECT_EQ(DetectInstalled(paths), dir / "user/Brindlex Service.app");
  MakeServiceBundle(dir / "system/Brindlex Service.app");
  EXPECT_EQ(DetectInstalled(paths), dir / "system/Brindlex Service.app");
  ::close(holder);
}

TEST(PersistedStateTest, WritesReplaceTheWholeFile) {
  TempDir dir;
  ResolvedPaths paths = PathsIn(dir);
  // Two missing levels, so the save has to create the parent as well as the state directory.
  paths.state_dir = dir / "nested/state";
  // Nothing has been saved yet: a missing file reads as the zero state, not as an error.
  EXPECT_FALSE(loadPersistedState(paths).dismissed);

  ASSERT_FALSE(savePersistedState(paths, false, true));
  EXPECT_TRUE(loadPersistedState(paths).completed);
  ASSERT_FALSE(savePersistedState(paths, true, false));
  const persistedState state = loadPersistedState(paths);
  EXPECT_TRUE(state.dismissed);
  EXPECT_FALSE(state.completed) << "a dismissal clears completed";

  const std::string file = paths.state_dir + "/desktop-service-bootstrap.json";
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // completed is false and therefore left out, which puts updated_at directly after dismissed.
  EXPECT_TRUE(text.starts_with(R"({"dismissed":true,"updated_at":")")) << text;
  // The Z right before the closing brace shows both a UTC time and that updated_at is the last
  // member.
  EXPECT_NE(text.find("Z\"}"), std::string::npos) << text;
  EXPECT_EQ(text.find('.'), std::string::npos) << "whole seconds: " << text;
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(paths.state_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  // Damage after a good save must not bring back the earlier flags: dismissed was true and now
  // reads false.
  WriteFile(file, "{not json");
  EXPECT_FALSE(loadPersistedState(paths).dismissed);
  EXPECT_FALSE(loadPersistedState(paths).completed);
}

TEST(PersistedStateTest, TemporaryFileIsNeverFollowedThroughALink) {
  TempDir dir;
  ResolvedPaths paths = PathsIn(dir);
  std::filesystem::create_directories(paths.state_dir);
  const std::string victim = dir / "victim";
  WriteFile(victim, "keep");
  // The link occupies the temporary file's name. Exclusive creation fails on it, unlink removes
  // the link and not its target, and the second attempt makes a regular file, so the save succeeds
  // and victim keeps its text.
  std::filesystem::create_symlink(victim, paths.state_dir + "/desktop-service-bootstrap.json.tmp");
  ASSERT_FALSE(savePersistedState(paths, true, false));
  std::ifstream in(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "keep");
  EXPECT_TRUE(loadPersistedState(paths).dismissed);
}

TEST(PersistedStateTest, FailuresNameTheirStep) {
  TempDir dir;
  ResolvedPaths paths = PathsIn(dir);
  WriteFile(dir / "file");
  // The parent is a regular file: mkdir reports that it exists, the directory check then fails,
  // and the save stops at its first step.
  paths.state_dir = dir / "file/state";
  Error err = savePersistedState(paths, true, false);
  EXPECT_TRUE(err.text().starts_with("create Service bootstrap state directory: ")) << err.text();

  paths.state_dir = dir / "state";
  // A non-empty directory takes the state file's place. The temporary file can still be written,
  // so the failure comes at the rename, and the check below confirms that the temporary file was
  // cleaned up.
  std::filesystem::create_directories(paths.state_dir + "/desktop-service-bootstrap.json/x");
  err = savePersistedState(paths, true, false);
  EXPECT_TRUE(err.text().starts_with("commit Service bootstrap state: ")) << err.text();
  EXPECT_FALSE(std::filesystem::exists(paths.state_dir + "/desktop-service-bootstrap.json.tmp"));
}

TEST(AppsDirTest, SystemFolderWhenWritable) {
  TempDir dir;
  const ResolvedPaths paths = PathsIn(dir);
  std::filesystem::create_directories(paths.system_apps_dir);
  Result<std::string> chosen = chooseWritableAppsDir(paths);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, paths.system_apps_dir);
  EXPECT_FALSE(HasProbe(paths.system_apps_dir));
  // The user folder must still be absent: a writable system folder ends the choice before any
  // directory is made.
  EXPECT_FALSE(std::filesystem::exists(paths.user_apps_dir));
}

TEST(AppsDirTest, UnprivilegedUserGetsTheUserFolder) {
  TempDir dir;
  const ResolvedPaths paths = PathsIn(dir);
  std::filesystem::create_directories(paths.system_apps_dir);
  ::mkdir((dir / "home").c_str(), 0755);
  // Handing over the parent lets the child create Applications inside it, while the system folder
  // stays with the test's own user.
  ASSERT_EQ(::chown((dir / "home").c_str(), testing::kNobody, testing::kNobody), 0);
  ResolvedPaths user_paths = paths;
  user_paths.user_apps_dir = dir / "home/Applications";
  ::umask(022);
  const int code = testing::RunInChild(
      [&] {
        // Each exit code names an outcome: 2 if the system folder was writable after all, 1 for a
        // failed or wrong choice, 0 for the user folder.
        if (canWriteDirectory(user_paths.system_apps_dir)) return 2;
        Result<std::string> chosen = chooseWritableAppsDir(user_paths);
        return chosen && *chosen == user_paths.user_apps_dir ? 0 : 1;
      },
      true);
  ASSERT_EQ(code, 0);
  struct stat st;
  ASSERT_EQ(::stat(user_paths.user_apps_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The owner confirms that the child made the folder while running as kNobody.
  EXPECT_EQ(st.st_uid, testing::kNobody);
  EXPECT_FALSE(HasProbe(user_paths.user_apps_dir));
  EXPECT_FALSE(HasProbe(user_paths.system_apps_dir));

  // Neither folder writable: the user folder's parent belongs to root.
  const int neither = testing::RunInChild(
      [&] {
        // These paths put the user folder directly in the temporary directory, where kNobody can't
        // create it, so the choice fails while preparing the folder. Exit code 1 means a folder
        // was chosen, 2 a different error.
        Result<std::string> chosen = chooseWritableAppsDir(paths);
        if (chosen) return 1;
        return chosen.error().text().starts_with("prepare user Applications directory: ") ? 0 : 2;
      },
      true);
  EXPECT_EQ(neither, 0);
  // Once the folder exists, preparing it succeeds without changes. The probe is what fails now,
  // which leads to the final error instead of the "prepare" one.
  std::filesystem::create_directories(paths.user_apps_dir);
  const int unwritable = testing::RunInChild(
      [&] {
        Result<std::string> chosen = chooseWritableAppsDir(paths);
        return !chosen && chosen.error().text() == "neither system nor user Applications directory is writable" ? 0
                                                                                                                  : 1;
      },
      true);
  EXPECT_EQ(unwritable, 0);
}

}  // namespace
}  // namespace brindlex::servicebootstrap
