/*
 * Checks which files of a log directory survive when a writer opens, writes or rotates there, and
 * when the logs of a former name are cleaned up. The typical test lays out files of chosen sizes
 * and ages, opens a writer, and looks at what is left. Opening already runs a retention pass, so
 * some tests never write a line. Where size matters the budgets are a few hundred bytes at most,
 * so that single lines tip the total. One test forks a second process, because there a lock held
 * by another process decides the outcome.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/logging/internal/test_util.h"
#include "core/logging/rotating_writer.h"

namespace brindlex::logging {
namespace {

using namespace std::chrono_literals;
using testutil::FakeClock;
using testutil::Line;
using testutil::LogFiles;
using testutil::MakeFile;
using testutil::TempDir;

TEST(IsProgramLogNameTest, MatchesOnlyTheNamesOfOneLog) {
  struct Case {
    const char* file_name;
    const char* log_name;
    bool want;
  };
  // February 29 passes in 2024, a leap year, and fails in 2023. The count of digit groups matters
  // because one log name can end in another: 2024-05-01_100000_1_2_3_desktop.log fits a log named
  // 3_desktop, so it must not count as desktop.
  const Case cases[] = {
      {"2024-05-01_100000_desktop.log", "desktop", true},
      {"2024-05-01_100000_1714557600000000000_1_desktop.log", "desktop", true},
      {"2024-02-29_235959_desktop.log", "desktop", true},
      {"2023-02-29_100000_desktop.log", "desktop", false},
      {"2024-02-30_100000_desktop.log", "desktop", false},
      {"2024-05-01_240000_desktop.log", "desktop", false},
      {"2024-05-01_100060_desktop.log", "desktop", false},
      {"2024-05-01_100000_ab_1_desktop.log", "desktop", false},
      {"2024-05-01_100000_1__desktop.log", "desktop", false},
      {"2024-05-01_100000_1_2_3_desktop.log", "desktop", false},
      {"2024-05-01_100000_other.log", "desktop", false},
      {"2024-05-01_100000_desktop.log", "brindlex-desktop", false},
      {"2024-05-01_100000_brindlex-desktop.log", "brindlex-desktop", true},
      {"2024-05-01_100000_desktop.log.tmp", "desktop", false},
      {"2024-05-01-100000_desktop.log", "desktop", false},
      {"desktop.log", "desktop", false},
      {".retention.lock", "desktop", false},
      {"2024-05-01_100000_desktop.log", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isProgramLogName(c.file_name, c.log_name), c.want) << c.file_name << " / " << c.log_name;
  }
}

// No test here moves the fake clock, so none relies on the one-hour rotation interval. With no
// callback given, maintenance failures go to standard error.
Result<std::shared_ptr<RotatingFileWriter>> OpenAt(const Config& cfg, const FakeClock& clock) {
  RotatingWriterOptions options;
  options.clock = clock.clock();
  return openManagedLogFile("desktop", cfg, 1h, nullptr, options);
}

TEST(BudgetPassTest, DeletesOldestClosedLogsFirstAndTiesByPath) {
  TempDir dir;
  const std::string oldest = "2024-05-01_090000_1_1_desktop.log";
  const std::string tie_first = "2024-05-01_100000_1_2_desktop.log";
  const std::string tie_second = "2024-05-01_100000_1_3_desktop.log";
  MakeFile(dir.path(), oldest, 100, 3h);
  // The second file of the tie is created first, so creation order cannot be what picks the
  // survivor.
  MakeFile(dir.path(), tie_second, 100, 2h);
  MakeFile(dir.path(), tie_first, 100, 2h);
  struct stat st;
  ASSERT_EQ(::stat((dir / tie_first).c_str(), &st), 0);
  // Two files made one after the other need not share a timestamp to the nanosecond. Copying it
  // makes the tie exact, and only then does the path decide.
  const struct timespec same[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / tie_second).c_str(), same, 0), 0);

  FakeClock clock(NowUTC());
  auto w = OpenAt(Config{.dir = dir.path(), .max_total_bytes = 250}, clock);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  // Opening ran a pass: 300 bytes over 250, so the oldest went.
  EXPECT_FALSE(std::filesystem::exists(dir / oldest));
  EXPECT_TRUE(std::filesystem::exists(dir / tie_first));

  // Deleting one file leaves 100 bytes plus the line's 60, which is within 250, so the pass stops
  // before the second.
  ASSERT_FALSE((*w)->Write(Line(60)).error);  // 260 over 250: the tie goes by path
  EXPECT_FALSE(std::filesystem::exists(dir / tie_first));
  EXPECT_TRUE(std::filesystem::exists(dir / tie_second));
  EXPECT_FALSE((*w)->Close());
}

// With a budget the cut-off for 72 hours lies at 71h59min, so the file aged 71h59min30s goes;
// without one it stays. The file aged 72h1min goes either way.
TEST(BudgetPassTest, ExpiresAMinuteEarlierThanExpiryWithoutBudget) {
  struct Case {
    const char* name;
    int64_t max_total_bytes;
    bool want_kept;
  };
  // The budget of 1 << 30 bytes is far above the 20 bytes laid out, so only age can cause a
  // deletion.
  const Case cases[] = {
      {"budget pass", 1 << 30, false},
      {"expiry without budget", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The date in this name lies much further back than 72 hours, so its survival shows that age
    // comes from the modification time.
    const std::string almost = "2024-05-01_100000_desktop.log";
    const std::string expired = "2024-04-01_100000_desktop.log";
    MakeFile(dir.path(), almost, 10, 71h + 59min + 30s);
    MakeFile(dir.path(), expired, 10, 72h + 1min);
    FakeClock clock(NowUTC());
    auto w = OpenAt(Config{.dir = dir.path(), .retention_hours = 72, .max_total_bytes = c.max_total_bytes}, clock);
    ASSERT_TRUE(w.has_value()) << w.error().text();
    EXPECT_EQ(std::filesystem::exists(dir / almost), c.want_kept);
    EXPECT_FALSE(std::filesystem::exists(dir / expired));
    EXPECT_FALSE((*w)->Close());
  }
}

TEST(BudgetPassTest, NeverTouchesFilesOfOtherNamesOrKinds) {
  TempDir dir;
  const std::vector<std::string> foreign = {"2024-05-01_100000_ab_1_desktop.log", "2024-05-01_100000_other.log",
                                            "2024-02-30_100000_desktop.log", "notes.txt"};
  for (const std::string& name : foreign) MakeFile(dir.path(), name, 1000, 200h);
  MakeFile(dir.path(), "target.txt", 1000, 200h);
  // This link has a valid log name, so only its file type keeps it out of the pass.
  std::filesystem::create_symlink("target.txt", dir / "2024-05-01_110000_desktop.log");
  FakeClock clock(NowUTC());
  auto w = OpenAt(Config{.dir = dir.path(), .max_total_bytes = 100}, clock);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  // The other files hold 5000 bytes, but none of them count towards the limit, so 90 bytes fit in
  // 100.
  ASSERT_FALSE((*w)->Write(Line(90)).error);
  for (const std::string& name : foreign) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "2024-05-01_110000_desktop.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "target.txt"));
  EXPECT_FALSE((*w)->Close());
}

// The three files are equally old, so the name alone decides.
TEST(ExpiryWithoutBudgetTest, DeletesOnlyOldFilesOfItsOwnLogName) {
  TempDir dir;
  const std::string own_old = "2024-04-01_100000_desktop.log";
  const std::vector<std::string> kept = {"notes.txt", "2024-04-01_100000_other.log"};
  MakeFile(dir.path(), own_old, 10, 200h);
  for (const std::string& name : kept) MakeFile(dir.path(), name, 10, 200h);
  FakeClock clock(NowUTC());
  auto w = OpenAt(Config{.dir = dir.path(), .retention_hours = 72, .max_total_bytes = 0}, clock);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir / own_old));
  for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  EXPECT_FALSE((*w)->Close());
}

// A second process writes the same log into the same directory: its current
// file carries its shared lock, so no pass of this process deletes it.
TEST(BudgetPassTest, NeverDeletesAnotherProcesssCurrentFile) {
  TempDir dir;
  const Config cfg{.dir = dir.path(), .max_file_bytes = 100, .max_total_bytes = 180};
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();  // before this process starts any thread
  ASSERT_GE(child, 0);
  // If the child kept its copy of release[1], its later read would never see end of file. It
  // leaves through _exit so that destructors and exit handlers copied from the parent do not run
  // in it.
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto w = openManagedLogFile("desktop", cfg, 1h, nullptr);
    const bool ok = w.has_value() && !(*w)->Write(Line(100, 'c')).error;
    const char status = ok ? '1' : '0';
    (void)!::write(ready[1], &status, 1);
    char done;
    (void)!::read(release[0], &done, 1);  // returns when the parent closes its end
    ::_exit(ok && !(*w)->Close() ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(release[0]);
  // Lets the child go and reaps it on every path out of the test.
  struct ChildGuard {
    pid_t pid;
    int release_fd;
    int ready_fd;
    // The release end must be closed before waitpid, or both processes would wait for each other.
    // Setting release_fd to -1 turns the destructor's call into a no-op after an explicit Finish.
    int Finish() {
      int wstatus = -1;
      if (release_fd >= 0) {
        ::close(release_fd);
        ::close(ready_fd);
        release_fd = -1;
        ::waitpid(pid, &wstatus, 0);
      }
      return wstatus;
    }
    ~ChildGuard() { Finish(); }
  } guard{child, release[1], ready[0]};
  char status = 0;
  // The parent has closed its copy of ready[1], so a child that dies early makes this read return
  // 0 instead of blocking.
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, '1');
  // Only the child has opened a log so far, so the single entry must be its current file.
  const std::vector<std::string> child_files = LogFiles(dir.path());
  ASSERT_EQ(child_files.size(), 1u);
  const std::string child_file = dir / child_files[0];

  auto w = openManagedLogFile("desktop", cfg, 1h, nullptr);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  ASSERT_FALSE((*w)->Write(Line(50, 'p')).error);  // 150 of 180
  // The file is full: rotation closes it, and the pass that makes room for
  // the line (210 over 180) declines the child's file and deletes this one.
  ASSERT_FALSE((*w)->Write(Line(60, 'q')).error);
  EXPECT_EQ(LogFiles(dir.path()).size(), 2u);
  EXPECT_EQ(testutil::ReadAll(child_file), Line(100, 'c'));
  // Only current files remain, and 190 would pass 180.
  WriteResult refused = (*w)->Write(Line(30, 's'));
  // The current file would hold 60 plus 30 bytes, still under 100, so no rotation turns it into a
  // closed log that could be deleted.
  EXPECT_EQ(refused.error.text(), "active logs exceed total log budget; closed logs exhausted");
  EXPECT_EQ(testutil::ReadAll(child_file), Line(100, 'c'));

  const int wstatus = guard.Finish();
  // Exit status 0 means that the child's write and its Close both succeeded.
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  EXPECT_FALSE((*w)->Close());
}

TEST(CleanupLegacyProgramLogsTest, RemovesClosedLegacyLogsAndTheirLink) {
  TempDir dir;
  const std::string closed = "2024-05-01_100000_brindlex-desktop.log";
  const std::string in_use = "2024-05-01_110000_1_2_brindlex-desktop.log";
  const std::string current = "2024-05-01_100000_desktop.log";
  for (const std::string& name : {closed, in_use, current}) MakeFile(dir.path(), name, 10, 1h);
  std::filesystem::create_symlink(in_use, dir / "brindlex-desktop.log");
  // An older process still writes this one.
  const int held = ::open((dir / in_use).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the open file description, so it conflicts with a lock taken through
  // another open even in the same process. That lets the test play the older process without a
  // fork.
  ASSERT_EQ(::flock(held, LOCK_SH), 0);

  EXPECT_FALSE(CleanupLegacyProgramLogs(dir.path(), "brindlex-desktop"));
  EXPECT_FALSE(std::filesystem::exists(dir / closed));
  EXPECT_TRUE(std::filesystem::exists(dir / in_use));
  EXPECT_TRUE(std::filesystem::exists(dir / current));
  // is_symlink looks at the link itself, which goes although its target is still in use.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "brindlex-desktop.log"));
  ::close(held);
}

TEST(CleanupLegacyProgramLogsTest, LeavesARegularFileInTheLinksPlace) {
  TempDir dir;
  MakeFile(dir.path(), "brindlex-desktop.log", 10, 1h);
  EXPECT_FALSE(CleanupLegacyProgramLogs(dir.path(), "brindlex-desktop"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "brindlex-desktop.log"));
}

TEST(CleanupLegacyProgramLogsTest, MissingDirectoryFailsAtTheLock) {
  TempDir dir;
  Error err = CleanupLegacyProgramLogs(dir / "missing", "brindlex-desktop");
  // rfind with position 0 tests for a prefix. Unlike opening a writer, the cleanup does not create
  // a missing directory.
  EXPECT_EQ(err.text().rfind("inspect log directory: lstat ", 0), 0u) << err.text();
  EXPECT_FALSE(CleanupLegacyProgramLogs("", "brindlex-desktop"));
  EXPECT_FALSE(CleanupLegacyProgramLogs(dir.path(), ""));
}

}  // namespace
}  // namespace brindlex::logging
