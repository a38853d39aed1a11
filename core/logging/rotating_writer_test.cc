/*
 * Drives the rotating log writer with a temporary directory and a clock moved by hand, and judges
 * it by the files, links and error texts it leaves. Apart from the last two tests, which call
 * openManagedLogFile directly, a writer comes from Open, which also records the failures reported
 * to its callback. Tests then write lines or advance the clock and read the directory back through
 * LogFiles, ReadAll or ContentsInOpeningOrder. Failures are provoked by putting a directory or a
 * symlink where the writer expects its link or lock file, so the order of removing, replacing and
 * advancing matters.
 */
#include "core/logging/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/base/thread.h"
#include "core/logging/internal/test_util.h"

namespace brindlex::logging {
namespace {

using namespace std::chrono_literals;
using testutil::FakeClock;
using testutil::Line;
using testutil::LogFiles;
using testutil::ReadAll;
using testutil::TempDir;

// The counter and the list are held by shared_ptr because the error callback keeps its own
// references, so a late report stays valid even when this struct is gone.
struct Opened {
  std::shared_ptr<RotatingFileWriter> writer;
  std::shared_ptr<std::atomic<int>> callbacks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> reported = std::make_shared<std::vector<std::string>>();
};

// Opens a log named "desktop" that rotates hourly unless told otherwise. When opening fails, the
// test is marked failed and writer stays null.
Opened Open(const Config& cfg, const FakeClock& clock, Duration rotation = 1h) {
  Opened o;
  RotatingWriterOptions options;
  options.clock = clock.clock();
  auto callbacks = o.callbacks;
  auto reported = o.reported;
  Result<std::shared_ptr<RotatingFileWriter>> w = openManagedLogFile(
      "desktop", cfg, rotation,
      [callbacks, reported](const Error& err) {
        ++*callbacks;
        reported->push_back(err.text());
      },
      options);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(w.has_value()) << w.error().text();
  if (w) o.writer = *w;
  return o;
}

// Contents of the log files in the order they were opened (by the sequence
// number of the unique form, else by name).
std::vector<std::string> ContentsInOpeningOrder(const std::string& dir) {
  std::vector<std::string> names = LogFiles(dir);
  // Reads the digits between the last two underscores: a name ending in "_12_desktop.log" gives
  // 12. Searching from end - 1 skips the underscore that starts the suffix.
  auto sequence = [](const std::string& name) {
    const size_t end = name.rfind("_desktop.log");
    const size_t start = name.rfind('_', end - 1);
    return std::stoull(name.substr(start + 1, end - start - 1));
  };
  // A plain name has 29 characters, so a longer one is taken as the unique form. Only the first
  // name is measured, which requires a directory with one form throughout. Comparing numbers puts
  // 9 before 10, which text order would not do without padding.
  if (!names.empty() && names[0].size() > std::string("2024-05-01_100000_desktop.log").size()) {
    std::sort(names.begin(), names.end(), [&](const auto& a, const auto& b) { return sequence(a) < sequence(b); });
  }
  std::vector<std::string> contents;
  for (const std::string& n : names) contents.push_back(ReadAll(dir + "/" + n));
  return contents;
}

TEST(RotatingFileWriterTest, RotatesForSizeButNeverAnEmptyFile) {
  TempDir dir;
  FakeClock clock(testutil::At("2024-05-01T10:00:00Z"));
  Opened o = Open(Config{.dir = dir.path(), .max_file_bytes = 100, .max_total_bytes = 100000}, clock);

  // One byte more than a whole file may hold, so no rotation could make room. The line is refused
  // entirely, with nothing taken.
  WriteResult too_long = o.writer->Write(Line(101));
  EXPECT_EQ(too_long.error.text(), "log record exceeds total log budget");
  EXPECT_EQ(too_long.count, 0u);
  EXPECT_FALSE(o.writer->Write(Line(100, 'a')).error);  // fills the empty file exactly
  EXPECT_FALSE(o.writer->Write(Line(60, 'b')).error);   // 160 > 100: new file
  EXPECT_FALSE(o.writer->Write(Line(50, 'c')).error);   // 110 > 100: new file
  EXPECT_FALSE(o.writer->Close());

  // Three files and no empty one: neither the refused line nor the one that filled the first file
  // caused a rotation.
  EXPECT_EQ(ContentsInOpeningOrder(dir.path()), (std::vector<std::string>{Line(100, 'a'), Line(60, 'b'), Line(50, 'c')}));
  EXPECT_EQ(ReadAll(dir / "desktop.log"), Line(50, 'c'));
  // The link must hold a bare file name, which resolves inside the log directory itself.
  const std::string target = testutil::LinkTarget(dir / "desktop.log");
  EXPECT_EQ(target.find('/'), std::string::npos) << target;
  EXPECT_TRUE(isProgramLogName(target, "desktop")) << target;
}

// The size limit is inclusive: a rotation needs the current size plus the new line to be above
// 100, not equal to it.
TEST(RotatingFileWriterTest, LineThatFillsAFileExactlyStaysInIt) {
  TempDir dir;
  FakeClock clock(testutil::At("2024-05-01T10:00:00Z"));
  Opened o = Open(Config{.dir = dir.path(), .max_file_bytes = 100, .max_total_bytes = 100000}, clock);
  EXPECT_FALSE(o.writer->Write(Line(40, 'a')).error);
  EXPECT_FALSE(o.writer->Write(Line(60, 'b')).error);  // 100: at the limit, same file
  EXPECT_FALSE(o.writer->Write(Line(1, 'c')).error);   // 101: new file
  EXPECT_FALSE(o.writer->Close());
  EXPECT_EQ(ContentsInOpeningOrder(dir.path()), (std::vector<std::string>{Line(40, 'a') + Line(60, 'b'), Line(1, 'c')}));
}

TEST(RotatingFileWriterTest, EveryLogFileIsPrivateWhateverTheUmask) {
  TempDir dir;
  FakeClock clock(testutil::At("2024-05-01T10:00:00Z"));
  // The umask belongs to the whole process. It is set before Open so that the first file is
  // created under it too, and put back before the checks. A file requested with mode 0666 would
  // come out as 0644 here.
  const mode_t previous = ::umask(022);
  Opened o = Open(Config{.dir = dir.path(), .max_file_bytes = 10, .max_total_bytes = 100000}, clock);
  EXPECT_FALSE(o.writer->Write(Line(8, 'a')).error);
  EXPECT_FALSE(o.writer->Write(Line(8, 'b')).error);  // a second file by rotation
  EXPECT_FALSE(o.writer->Close());
  ::umask(previous);
  std::vector<std::string> files = LogFiles(dir.path());
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& name : files) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/" + name).c_str(), &st), 0) << name;
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(RotatingFileWriterTest, RotatesOnTheMonotonicClockAndNamesByWallTime) {
  TempDir dir;
  FakeClock clock(testutil::At("2024-05-01T10:00:00Z"));
  Opened o = Open(Config{.dir = dir.path()}, clock);

  // The wall clock jumps to 15:00, but only 59 minutes of the one-hour rotation have passed on the
  // monotonic clock, so this line stays in the first file.
  clock.AdvanceEach(/*wall=*/5h, /*monotonic=*/59min);
  ASSERT_FALSE(o.writer->Write("early\n").error);
  // The monotonic clock reaches 60 minutes and the rotation is due. The wall clock is now 15:00 -
  // 10h = 05:00, which names the new file, so it sorts before the older one.
  clock.AdvanceEach(/*wall=*/-10h, /*monotonic=*/1min);
  ASSERT_FALSE(o.writer->Write("due\n").error);
  EXPECT_FALSE(o.writer->Close());

  EXPECT_EQ(LogFiles(dir.path()),
            (std::vector<std::string>{"2024-05-01_050000_desktop.log", "2024-05-01_100000_desktop.log"}));
  EXPECT_EQ(ReadAll(dir / "2024-05-01_100000_desktop.log"), "early\n");
  EXPECT_EQ(ReadAll(dir / "2024-05-01_050000_desktop.log"), "due\n");
}

TEST(RotatingFileWriterTest, TwoRotationsInOneSecond) {
  struct Case {
    const char* name;
    Config cfg;
    std::vector<std::string> want;  // contents in opening order
  };
  // Every opening falls within 10:00:00. With a size limit the names differ, and the file made by
  // Open stays empty because the first write already finds a rotation due. Without one, both
  // rotations arrive at the same name, so the lines must be appended and not truncated. The limit
  // of 1 << 20 bytes is far too large to cause a rotation here.
  const Case cases[] = {
      {"unique form gives each file its own name", Config{.max_file_bytes = 1 << 20}, {"", "a\n", "b\n"}},
      {"plain form reopens the same file for appending", Config{}, {"a\nb\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Config cfg = c.cfg;
    cfg.dir = dir.path();
    FakeClock clock(testutil::At("2024-05-01T10:00:00Z"));
    Opened o = Open(cfg, clock, /*rotation=*/1ms);
    for (const char* line : {"a\n", "b\n"}) {
      // One step equals the rotation period, so each write rotates first.
      clock.Advance(1ms);
      ASSERT_FALSE(o.writer->Write(line).error);
    }
    EXPECT_FALSE(o.writer->Close());
    EXPECT_EQ(ContentsInOpeningOrder(dir.path()), c.want);
  }
}

TEST(RotatingFileWriterTest, FailedLinkUpdateRefusesTheLineAndKeepsTheOldFile) {
  TempDir dir;
  FakeClock clock(testutil::At("2024-05-01T10:00:00Z"));
  Opened o = Open(Config{.dir = dir.path(), .max_file_bytes = 1000}, clock);
  ASSERT_FALSE(o.writer->Write("one\n").error);

  // A directory in the link's place cannot be renamed over.
  std::filesystem::remove(dir / "desktop.log");
  std::filesystem::create_directory(dir / "desktop.log");
  // Makes a rotation due, so the next write has to replace the link.
  clock.Advance(1h);
  WriteResult refused = o.writer->Write("two\n");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // rest of the text holds paths that vary.
  EXPECT_EQ(refused.error.text().rfind("update latest log symlink: rename ", 0), 0u) << refused.error.text();
  EXPECT_EQ(refused.count, 0u);
  // The new file is created before the link is replaced, so the failed rotation leaves it behind,
  // empty.
  EXPECT_EQ(ContentsInOpeningOrder(dir.path()), (std::vector<std::string>{"one\n", ""}));
  EXPECT_FALSE(std::filesystem::exists(dir / "desktop.log.tmp"));

  // The old file is still current, so the next write tries to rotate again.
  EXPECT_TRUE(o.writer->Write("two\n").error);
  // With the obstacle gone the next rotation can finish, and the line goes to a new file.
  std::filesystem::remove(dir / "desktop.log");
  ASSERT_FALSE(o.writer->Write("three\n").error);
  EXPECT_FALSE(o.writer->Close());
  // One empty file for each of the two refused writes, between the old file and the one that took
  // the line.
  EXPECT_EQ(ContentsInOpeningOrder(dir.path()), (std::vector<std::string>{"one\n", "", "", "three\n"}));
  EXPECT_EQ(ReadAll(dir / "desktop.log"), "three\n");
}

TEST(RotatingFileWriterTest, ReportsTheFirstFailureOfEachRun) {
  TempDir dir;
  FakeClock clock(testutil::At("2024-05-01T10:00:00Z"));
  Opened o = Open(Config{.dir = dir.path(), .max_file_bytes = 1 << 16, .max_total_bytes = 1 << 20}, clock);
  const std::string lock = dir / ".retention.lock";
  // A directory in the lock's place makes opening the lock fail. The remove call handles both a
  // regular file and an empty directory, so this can be repeated.
  auto break_lock = [&] {
    std::filesystem::remove(lock);
    std::filesystem::create_directory(lock);
  };

  break_lock();
  // Ten failures in a row form one run and give one callback, so a lasting fault does not flood
  // the receiver.
  for (int i = 0; i < 10; ++i) o.writer->MaintainOnce();
  EXPECT_EQ(*o.callbacks, 1);
  ASSERT_EQ(o.reported->size(), 1u);
  EXPECT_EQ(o.reported->at(0).rfind("open log retention lock: open ", 0), 0u) << o.reported->at(0);

  std::filesystem::remove(lock);
  o.writer->MaintainOnce();  // clean: ends the run
  // A failure after a clean pass starts a new run, which is reported again.
  break_lock();
  o.writer->MaintainOnce();
  EXPECT_EQ(*o.callbacks, 2);

  // Close counts every failure, not just the two reported ones: 10 from the first run and 1 from
  // the second make 11.
  const Error closed = o.writer->Close();
  EXPECT_EQ(closed.text().rfind("11 failures, first and latest kept: open log retention lock: ", 0), 0u)
      << closed.text();
  // Closing again returns the same outcome, and a write after that is refused.
  EXPECT_EQ(o.writer->Close().text(), closed.text());
  EXPECT_EQ(o.writer->Write("late\n").error.text(), "log file is closed");
}

TEST(RotatingFileWriterTest, WithoutBudgetALockFailureStillWritesTheLine) {
  TempDir dir;
  FakeClock clock(testutil::At("2024-05-01T10:00:00Z"));
  Opened o = Open(Config{.dir = dir.path()}, clock);
  std::filesystem::create_directory(dir / ".retention.lock.new");
  // A directory cannot be renamed over a regular file, so the lock file has to go first.
  std::filesystem::remove(dir / ".retention.lock");
  std::filesystem::rename(dir / ".retention.lock.new", dir / ".retention.lock");

  clock.Advance(2h);  // rotation due, but the directory lock cannot be taken
  WriteResult r = o.writer->Write("kept\n");
  EXPECT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.count, 5u);
  // The rotation was skipped and the line went to the old file, which stays the only one.
  EXPECT_EQ(LogFiles(dir.path()), (std::vector<std::string>{"2024-05-01_100000_desktop.log"}));
  EXPECT_EQ(ReadAll(dir / "2024-05-01_100000_desktop.log"), "kept\n");
  EXPECT_EQ(*o.callbacks, 1);
  // The line was written, yet the lock failure is remembered and comes back from Close.
  EXPECT_TRUE(o.writer->Close());
}

TEST(RotatingFileWriterTest, WithBudgetALockFailureRefusesTheLine) {
  TempDir dir;
  FakeClock clock(testutil::At("2024-05-01T10:00:00Z"));
  Opened o = Open(Config{.dir = dir.path(), .max_total_bytes = 1 << 20}, clock);
  std::filesystem::remove(dir / ".retention.lock");
  // The link points at nothing. Opening the lock through it with creation allowed would make
  // "elsewhere", which the check below rules out.
  std::filesystem::create_symlink("elsewhere", dir / ".retention.lock");
  clock.Advance(2h);
  WriteResult r = o.writer->Write("refused\n");
  EXPECT_EQ(r.error.text().rfind("open log retention lock: ", 0), 0u) << r.error.text();
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  // With a total budget the line is refused when the lock cannot be had, so the first file is
  // still empty and no second one exists.
  EXPECT_EQ(ContentsInOpeningOrder(dir.path()), (std::vector<std::string>{""}));
  o.writer->Close();
}

TEST(RotatingFileWriterTest, OnlyABudgetStartsTheMaintenanceThread) {
  // Counts the threads with the maintenance name; the comparison adds 1 or 0.
  auto maintenance_threads = [] {
    int n = 0;
    for (const auto& [tid, name] : NamedThreads()) n += name == "log-maintenance";
    return n;
  };
  TempDir dir;
  FakeClock clock(testutil::At("2024-05-01T10:00:00Z"));
  // The writer without a budget is opened and checked first, while no other writer could account
  // for a maintenance thread.
  Opened plain = Open(Config{.dir = dir / "a"}, clock);
  EXPECT_EQ(maintenance_threads(), 0);
  Opened budgeted = Open(Config{.dir = dir / "b", .max_total_bytes = 1 << 20}, clock);
  // The thread names itself once it runs.
  for (int i = 0; i < 10000 && maintenance_threads() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(maintenance_threads(), 1);
  EXPECT_FALSE(budgeted.writer->Close());
  // Read straight after Close without polling, so Close must not return before the thread has
  // ended.
  EXPECT_EQ(maintenance_threads(), 0);
  EXPECT_FALSE(plain.writer->Close());
}

TEST(RotatingFileWriterTest, MaintenanceThreadRotatesAnIdleWriter) {
  TempDir dir;
  FakeClock clock(testutil::At("2024-05-01T10:00:00Z"));
  RotatingWriterOptions options;
  options.clock = clock.clock();
  options.maintenance_interval = 1ms;
  Result<std::shared_ptr<RotatingFileWriter>> w =
      openManagedLogFile("desktop", Config{.dir = dir.path(), .max_total_bytes = 1 << 20}, 1h, nullptr, options);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  clock.Advance(1h);
  // Nothing is written, so only the thread can rotate. Polling gives it at least 10000 sleeps of 1
  // ms, about ten seconds, before the test fails.
  for (int i = 0; i < 10000 && LogFiles(dir.path()).size() < 2; ++i) std::this_thread::sleep_for(1ms);
  // Exactly two: the fake clock stands still after its one step, so no further rotation falls due.
  EXPECT_EQ(LogFiles(dir.path()).size(), 2u);
  EXPECT_FALSE((*w)->Close());
}

TEST(OpenManagedLogFileTest, RefusesBadSetups) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // cases run.
  std::ofstream(dir / "plain") << "x";
  struct Case {
    const char* name;
    std::string log_name;
    std::string dir;
    std::string want;  // prefix
  };
  const Case cases[] = {
      {"empty name", "", dir / "a", "log name is required"},
      {"directory reached through a link", "desktop", dir / "linked",
       "log budget directory must be a real directory"},
      {"directory under a regular file", "desktop", dir / "plain/logs", "create log directory: mkdir "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<RotatingFileWriter>> w = openManagedLogFile(c.log_name, Config{.dir = c.dir}, 1h, nullptr);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text().rfind(c.want, 0), 0u) << w.error().text();
  }
  // The refused setup must not have created anything through the link.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "real"));
}

}  // namespace
}  // namespace brindlex::logging
