/*
 * Checks how clearFinished settles a journal by really killing an update partway. A forked child
 * runs Prepare or Replace and sends itself SIGKILL once a chosen phase is written, so the parent
 * finds on disk what a crash leaves. The parent may then alter the bundles before it calls
 * clearFinished, and judges the result by the error text, the journal's phase, the leftovers and
 * the installed build. A second test holds a transaction open to show that its journal is left
 * alone.
 */
#include "core/selfupdate/recovery.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "core/selfupdate/internal/installation_fixture.h"
#include "core/selfupdate/path_names.h"

namespace brindlex::selfupdate {
namespace {

namespace fs = std::filesystem;
using internal::BuildSpec;
using internal::Installation;
using internal::kHandBuild;
using internal::kNewBuild;
using internal::kOldBuild;
using internal::RecordingHooks;

// Runs body in a child process that is killed (SIGKILL) right after the
// journal reached phase; whether it died so.
bool CrashAfter(const std::string& phase, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The observer is set in the child only, so journal writes in the parent stay unobserved.
    // SIGKILL can't be caught: no destructor or Close runs after the chosen write, just as in a
    // crash.
    internal::SetJournalObserver([phase](std::string_view written) {
      if (written == phase) ::kill(::getpid(), SIGKILL);
    });
    body();
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  // A normal exit, with 0 above or with 2 from ReplaceInChild, gives false, so the callers'
  // ASSERT_TRUE catches a phase that was never reached.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Replaces in a child: the prepared transaction is resumed there as the
// update helper does, and the new application's start fails when asked.
void ReplaceInChild(const Installation& in, bool start_fails) {
  RecordingHooks h;
  // A failed start sends Replace into its rollback, which is how the rolling_back phase is
  // reached.
  if (start_fails) h.start_new_error = NewError("exit status 3");
  auto [tx, err] = Transaction::Resume(in.apps(), in.policy());
  if (err) ::_exit(2);
  (void)tx->Replace(Context::Background(), h.hooks());
}

// The staged bundle of the installation's one transaction.
std::string StagedPath(const Installation& in) {
  for (const auto& e : fs::directory_iterator(in.control())) {
    if (e.is_directory()) return e.path().string() + "/new.app";
  }
  return "";
}

// An absent journal gives the empty string, which is how rows spell a removed one. An unreadable
// journal gives its error text, so it matches no expected phase and shows in the failure message.
std::string Phase(const Installation& in) {
  if (!fs::exists(in.journal())) return "";
  record r;
  Error err = openStore(in.apps()).value().readJSON(".brindlex-desktop-update/current.json", r);
  return err ? err.text() : r.phase;
}

// One row per case of the recovery table, each reached by killing the
// transaction at a journal phase.
TEST(RecoveryTest, CrashPointsSettleAsTheTableSays) {
  struct Case {
    const char* name;
    std::string crash_after;  // empty: no transaction at all
    bool start_fails = false;
    const BuildSpec* running = &kOldBuild;
    void (*after_crash)(const Installation& in) = nullptr;
    bool frontend_ready = true;
    const BuildSpec* runs_executable = nullptr;  // the running process's executable; default: running's
    std::string want = "";           // the answer begins with it
    std::string phase_after = "";    // the journal's phase afterwards; empty: removed
    const BuildSpec* installed = &kOldBuild;
  };
  // Answers that begin with this text come straight from verify. With the manual prefix in front,
  // the same failure was wrapped because no later check could settle the journal by itself.
  const std::string identity = "Desktop update path changed its verified app identity";
  const std::string manual = "Desktop update needs manual recovery: ";
  for (const Case& c : std::vector<Case>{
           {.name = "no journal", .crash_after = ""},
           {.name = "the page has not confirmed its start", .crash_after = "saving_old", .frontend_ready = false,
            .want = "Desktop previous update diagnosis must reach its frontend before cleanup",
            .phase_after = "saving_old"},
           {.name = "committed and the new application runs", .crash_after = "committed", .running = &kNewBuild,
            .installed = &kNewBuild},
           {.name = "committed but another bundle is installed", .crash_after = "committed", .running = &kNewBuild,
            .after_crash = [](const Installation& in) {
              // The running application matches the committed journal, yet verify meets a
              // different bundle in place. Its error returns before cleanup, so the phase stays
              // committed.
              fs::remove_all(in.app());
              Installation::MakeBundle(in.app(), kHandBuild);
            },
            .want = identity, .phase_after = "committed", .installed = &kHandBuild},
           {.name = "the old application runs before the bundle moved", .crash_after = "saving_old"},
           {.name = "stopped while downloading, the old application runs", .crash_after = "downloading"},
           {.name = "a backup beside the intact original", .crash_after = "new_starting",
            .after_crash = [](const Installation& in) {
              // The old build is now both installed and under the backup's name. Recover accepts
              // the installed one, then finds a backup that isn't the new bundle, so it records
              // recovery_needed instead of cleaning up.
              fs::remove_all(in.app());
              Installation::MakeBundle(in.app(), kOldBuild);
            },
            .want = manual + "Desktop recovery found an unexpected backup beside the original app",
            .phase_after = "recovery_needed"},
           {.name = "the new bundle beside the intact original, waiting for its exchange", .crash_after = "saving_old",
            .after_crash = [](const Installation& in) {
              // As the replacement leaves it right after its first move.
              ASSERT_EQ(::rename(StagedPath(in).c_str(), (DirectoryOf(StagedPath(in)) + "/old.app").c_str()), 0);
            }},
           {.name = "the old application runs after the exchange was not made", .crash_after = "installing"},
           {.name = "stopped while downloading, a newer build installed by hand", .crash_after = "downloading",
            .running = &kHandBuild,
            .after_crash = [](const Installation& in) {
              // The hand build is neither app of the journal. It supersedes the update by its
              // different source commit and later build time, and cleanup is allowed because the
              // bundle was never moved.
              fs::remove_all(in.app());
              Installation::MakeBundle(in.app(), kHandBuild);
            },
            .installed = &kHandBuild},
           {.name = "the new application runs before the commit", .crash_after = "new_starting",
            .running = &kNewBuild, .installed = &kNewBuild},
           {.name = "the new application runs right after the exchange", .crash_after = "installing",
            .running = &kNewBuild,
            .after_crash = [](const Installation& in) {
              // As the exchange leaves it before "new_starting" is written.
              const std::string old_app = DirectoryOf(StagedPath(in)) + "/old.app";
              // By the installing phase the new bundle waits as old.app. The exchange swaps both
              // names in one step, so verify finds the new bundle in place and clearFinished can
              // commit.
              ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, old_app.c_str(), AT_FDCWD, in.app().c_str(),
                                  RENAME_EXCHANGE), 0);
            },
            .installed = &kNewBuild},
           {.name = "the new build runs from another executable before the commit", .crash_after = "new_starting",
            .running = &kNewBuild, .runs_executable = &kHandBuild, .want = manual + identity,
            .phase_after = "new_starting", .installed = &kNewBuild},
           {.name = "the rollback stopped before its moves", .crash_after = "rolling_back", .start_fails = true,
            .running = &kNewBuild, .want = manual + identity, .phase_after = "rolling_back",
            .installed = &kNewBuild},
       }) {
    Installation in;
    const Package package = in.MakePackage(kNewBuild);
    // The downloading phase is written inside Prepare, so that crash has to happen there. The
    // later phases come from Replace, which needs a fully prepared transaction.
    if (c.crash_after == "downloading") {
      ASSERT_TRUE(CrashAfter(c.crash_after, [&] {
        RecordingHooks h;
        (void)Transaction::Prepare(Context::Background(), in.app(), h.hooks(), in.policy(), package);
      })) << c.name;
    } else if (!c.crash_after.empty()) {
      RecordingHooks h;
      auto [tx, err] = Transaction::Prepare(Context::Background(), in.app(), h.hooks(), in.policy(), package);
      ASSERT_FALSE(err) << c.name << ": " << err.text();
      // Closing gives up ownership but keeps the journal; otherwise the child's Resume would find
      // the transaction owned by its parent.
      ASSERT_FALSE(tx->Close());
      ASSERT_TRUE(CrashAfter(c.crash_after, [&] { ReplaceInChild(in, c.start_fails); })) << c.name;
    }
    ASSERT_EQ(Phase(in), c.crash_after) << c.name;
    if (c.after_crash != nullptr) c.after_crash(in);

    // Its hooks refer to it: it lives as long as they are called.
    RecordingHooks recording;
    RecoveryInputs inputs{.parent = in.apps(),
                          .current = in.Identity(*c.running),
                          .frontend_ready = c.frontend_ready,
                          .hooks = recording.hooks(),
                          .policy = in.policy()};
    // The executable is chosen apart from the running identity, since an uncommitted journal is
    // committed only when the executable's digest matches too. With kNewBuild running and
    // kHandBuild as the executable, the commit is skipped and the old app's verify fails on the
    // installed new bundle.
    const BuildSpec& executable = c.runs_executable != nullptr ? *c.runs_executable : *c.running;
    (void)in.Identity(executable);
    inputs.running_executable =
        in.root() + "/identity-" + executable.commit + "/Brindlex Desktop.app/Contents/MacOS/brindlex-client";
    // Settling has to reach these results without starting, stopping or confirming an application.
    inputs.hooks.start = nullptr;
    inputs.hooks.stop = nullptr;
    inputs.hooks.confirm = nullptr;
    const Error err = clearFinished(Context::Background(), inputs);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else {
      EXPECT_TRUE(err.text().starts_with(c.want)) << c.name << ": " << err.text();
    }
    EXPECT_EQ(Phase(in), c.phase_after) << c.name;
    if (c.phase_after.empty()) {
      // A staged or backup bundle still here would mean that the removal was incomplete. Rows that
      // keep their journal skip this, as their evidence stays on disk.
      for (const auto& e : fs::directory_iterator(in.control())) {
        EXPECT_EQ(e.path().extension(), ".lock") << c.name << ": " << e.path();  // no transaction left
      }
    }
    if (c.installed == nullptr) {
      EXPECT_FALSE(fs::exists(in.app())) << c.name;
    } else {
      Result<App> installed = readAppRecord(in.app());
      ASSERT_TRUE(installed) << c.name;
      EXPECT_EQ(installed->build, c.installed->build()) << c.name;
    }
  }
}

TEST(RecoveryTest, AnotherOwnerKeepsTheJournal) {
  Installation in;
  RecordingHooks h;
  auto [tx, err] = Transaction::Prepare(Context::Background(), in.app(), h.hooks(), in.policy(),
                                        in.MakePackage(kNewBuild));
  ASSERT_FALSE(err) << err.text();
  RecoveryInputs inputs{.parent = in.apps(), .current = in.Identity(kOldBuild), .frontend_ready = true,
                        .hooks = h.hooks(), .policy = in.policy()};
  // Resume fails before the journal is judged, so clearFinished returns that error and the phase
  // stays at prepared.
  EXPECT_TRUE(clearFinished(Context::Background(), inputs)
                  .text()
                  .starts_with("another Desktop update owns this installation: "));
  EXPECT_EQ(Phase(in), "prepared");
  ASSERT_FALSE(tx->Close());
  // Once the owner is gone, a transaction that never moved the bundle goes.
  EXPECT_FALSE(clearFinished(Context::Background(), inputs));
  EXPECT_EQ(Phase(in), "");
}

}  // namespace
}  // namespace brindlex::selfupdate
