/*
 * Checks lock file names and real flock behavior in temporary directories. Contention is tried
 * from the same process and from a child, because flock conflicts between separate opens of a
 * file, whichever process made them.
 */
#include "core/servicebootstrap/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/servicebootstrap/internal/test_support.h"

namespace brindlex::servicebootstrap {
namespace {

using testing::TempDir;

constexpr const char* kOwned = "another Brindlex Service installation or update owns this path";

TEST(InstallLockTest, OnePathOneLockFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Applications");
  std::filesystem::create_directory_symlink(dir / "Applications", dir / "apps-link");
  const std::string want = SharedInstallLockPath(dir / "Applications/Brindlex Service.app");
  // The temporary directory may itself lie behind a symbolic link, so the expected prefix uses its
  // canonical form.
  EXPECT_TRUE(want.starts_with(std::filesystem::canonical(dir.path()).string() + "/Applications/.Brindlex.update."));
  EXPECT_TRUE(want.ends_with(".lock"));
  // The part after the last slash is the fixed prefix, 16 hex digits and the 5 characters of
  // ".lock".
  EXPECT_EQ(want.size() - want.rfind('/') - 1, std::string(".Brindlex.update.").size() + 16 + 5);

  // The relative spelling needs a changed working directory, which is process-wide and so is put
  // back for later tests.
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // The bundle is never created, so these spellings are resolved through the existing Applications
  // folder with the bundle's name kept.
  for (const std::string& spelling :
       {std::string("Applications/Brindlex Service.app"), dir / "apps-link/Brindlex Service.app",
        dir / "./Applications/./Brindlex Service.app", dir / "Applications//Brindlex Service.app/"}) {
    EXPECT_EQ(SharedInstallLockPath(spelling), want) << spelling;
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_NE(SharedInstallLockPath(dir / "Applications/Other.app"), want);
}

// The digest begins with a zero, so this also pins the padding to 16 digits. Only the name is
// computed; no file is created.
TEST(InstallLockTest, HashIsFnv1a64OfTheCanonicalPath) {
  // FNV-1a 64 of "/a" (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
  EXPECT_EQ(SharedInstallLockPath("/a"), "/.Brindlex.update.07d66707b49cd92d.lock");
}

TEST(InstallLockTest, SecondAcquireFailsUntilReleased) {
  TempDir dir;
  const std::string bundle = dir / "Brindlex Service.app";
  Result<installLock> first = acquireInstallLock(bundle);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  struct stat st;
  ASSERT_EQ(::stat(SharedInstallLockPath(bundle).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // This opens the file a second time, and flock treats the two opens as rivals even within one
  // process.
  Result<installLock> same_process = acquireInstallLock(bundle);
  ASSERT_FALSE(same_process.has_value());
  EXPECT_EQ(same_process.error().text(), kOwned);
  EXPECT_EQ(testing::RunInChild([&] {
              Result<installLock> other = acquireInstallLock(bundle);
              return !other && other.error().text() == kOwned ? 0 : 1;
            }),
            0);

  // The second release finds no descriptor and does nothing, as does releasing a lock that never
  // held one.
  first->Release();
  first->Release();
  installLock none;
  none.Release();
  EXPECT_TRUE(acquireInstallLock(bundle).has_value());
}

TEST(InstallLockTest, OpenFailureIsReported) {
  // Neither the bundle nor its folder exists, so the path stays unresolved and open fails, since
  // O_CREAT makes no folders.
  Result<installLock> lock = acquireInstallLock("/nonexistent-folder-of-test/Brindlex Service.app");
  ASSERT_FALSE(lock.has_value());
  EXPECT_TRUE(lock.error().text().starts_with("open shared Service install lock: ")) << lock.error().text();
}

TEST(InstallLockTest, IsFileLocked) {
  TempDir dir;
  const std::string path = dir / "service.lock";
  EXPECT_FALSE(isFileLocked(path));
  EXPECT_FALSE(std::filesystem::exists(path)) << "the test never creates the file";

  testing::WriteFile(path, "");
  EXPECT_FALSE(isFileLocked(path));
  // Taking the lock here succeeds only if the probe before it gave its own lock back.
  const int holder = ::open(path.c_str(), O_RDWR);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0) << "a free file is left unlocked";
  EXPECT_TRUE(isFileLocked(path));
  ::close(holder);
  EXPECT_FALSE(isFileLocked(path));
}

}  // namespace
}  // namespace brindlex::servicebootstrap
