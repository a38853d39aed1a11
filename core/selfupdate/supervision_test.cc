/*
 * Checks the supervision functions against a prepared transaction, with the tests playing the
 * application's part. Receipts are written through the transaction's own store, a LockHolder
 * stands for a running application's hold on the runtime lock, and small system programs serve as
 * real child processes. Directly spawned children go through watchChild, while launcher children
 * are childProcess values filled in by hand. Waits meant to run out get a 200 ms context, so they
 * do not use up the full 20 s.
 */
#include "core/selfupdate/supervision.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/selfupdate/internal/installation_fixture.h"
#include "core/selfupdate/receipts.h"

namespace brindlex::selfupdate {
namespace {

using internal::Installation;
using internal::kNewBuild;
using internal::kOldBuild;
using internal::LockHolder;
using internal::RecordingHooks;

// A prepared transaction whose receipts the cases write.
class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordingHooks recording;
    auto [prepared, err] = Transaction::Prepare(Context::Background(), in_.app(), recording.hooks(), in_.policy(),
                                                in_.MakePackage(kNewBuild));
    ASSERT_FALSE(err) << err.text();
    tx_ = std::move(prepared);
  }
  // Uses the same store and location as the functions under test. Writing a name again replaces
  // the earlier receipt, which the cases rely on.
  void Put(const std::string& name, receipt r) {
    ASSERT_FALSE(tx_->installation().writeJSON(tx_->location(name), r));
  }
  // Builds a receipt that matches in id, role and build and reports success; cases then spoil
  // single fields. The default pid of 0 is one readChildPID passes over.
  receipt Of(std::string_view role, const App& app, int64_t pid = 0) const {
    return receipt{.id = tx_->journal().id, .role = std::string(role), .build = app.build, .pid = pid,
                   .success = true, .error_summary = ""};
  }
  const App& New() const { return tx_->journal().new_app; }
  std::string RuntimeLock() const { return in_.control() + "/runtime.lock"; }

  Installation in_;
  std::unique_ptr<Transaction> tx_;
};

TEST_F(SupervisionTest, ReadChildPIDTakesOnlyMatchingReceiptsOfOtherProcesses) {
  struct Case {
    const char* name;
    std::function<void(receipt&)> change;
    pid_t want;
  };
  // No process with this id needs to exist, as readChildPID only reads receipts.
  const int64_t other = 4242;
  // Every case after the first changes one field, so a result of 0 can be traced to that field.
  for (const Case& c : std::vector<Case>{
           {"a matching started receipt", [](receipt&) {}, static_cast<pid_t>(other)},
           {"process id 1", [](receipt& r) { r.pid = 1; }, 0},
           {"the reader's own process id", [](receipt& r) { r.pid = ::getpid(); }, 0},
           {"another role", [](receipt& r) { r.role = "old"; }, 0},
           {"another build", [](receipt& r) { r.build.commit = "3333333"; }, 0},
           {"another transaction", [](receipt& r) { r.id = std::string(48, 'e'); }, 0},
       }) {
    receipt r = Of("new", New(), other);
    c.change(r);
    // Only the started receipt is ever written here, so once it is rejected the ready and failure
    // receipts are missing and the answer is 0.
    Put(startedReceipt("new"), r);
    EXPECT_EQ(readChildPID(*tx_, "new", New()), c.want) << c.name;
  }
}

TEST_F(SupervisionTest, ConfirmationReadsOnlyTheAwaitedRolesReadyReceipt) {
  // The process sleeps for 60 s, so it outlives the checks until stopChild kills it.
  auto direct = watchChild([] {
    Result<pid_t> pid = spawnDetached(spawnRequest{.program = "/bin/sleep", .args = {"60"}, .env = {}, .fds = {}});
    return pid ? *pid : -1;
  }(), "new", New());
  ASSERT_GT(direct->pid, 0);

  // The old role's receipt is not looked at: the wait runs out.
  Put(readyReceipt("old"), Of("old", tx_->journal().old_app));
  auto [short_ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  // A timeout instead of a mismatch shows that the other role's receipt was never opened: reading
  // it would have failed at once.
  EXPECT_TRUE(Is(confirmChild(short_ctx, *tx_, direct.get(), "new", New()), ErrTimeout()));
  cancel(Error());

  receipt foreign = Of("new", New());
  // One differing build field is enough for a mismatch, which is reported on the first poll.
  foreign.build.build_time = "2026-12-11 08:00:00";
  Put(readyReceipt("new"), foreign);
  EXPECT_EQ(confirmChild(Context::Background(), *tx_, direct.get(), "new", New()).text(),
            "Desktop new window startup receipt mismatch");

  Put(readyReceipt("new"), Of("new", New()));
  EXPECT_FALSE(confirmChild(Context::Background(), *tx_, direct.get(), "new", New()));
  EXPECT_FALSE(confirmRunning(*tx_, direct.get()));

  EXPECT_FALSE(stopChild(Context::Background(), *tx_, direct.get()));
  // Holds without further waiting, because stopChild returns success only after the end has been
  // recorded.
  ASSERT_TRUE(direct->end->Done());
  // The second line comes from the recorded end; Join puts each failure on its own line.
  EXPECT_EQ(confirmRunning(*tx_, direct.get()).text(),
            "Desktop update child exited before startup confirmation\nsignal: killed");
  // A stopped child is stopped again without a signal.
  EXPECT_FALSE(stopChild(Context::Background(), *tx_, direct.get()));
  EXPECT_EQ(confirmRunning(*tx_, nullptr).text(), "Desktop update child was not started");
}

TEST_F(SupervisionTest, ADirectChildEndingCleanlyBeforeItsReceiptFailsWithNothingJoined) {
  Result<pid_t> pid = spawnDetached(spawnRequest{.program = "/bin/true", .args = {}, .env = {}, .fds = {}});
  ASSERT_TRUE(pid);
  auto child = watchChild(*pid, "new", New());
  // Whether the process ends before or after the first poll makes no difference: with no receipt
  // the polling goes on until the end is seen. Exit status 0 adds no second line.
  EXPECT_EQ(confirmChild(Context::Background(), *tx_, child.get(), "new", New()).text(),
            "Desktop update child exited before startup confirmation");
  // Its failure receipt adds the summary once the process has ended.
  receipt failure = Of("new", New());
  failure.success = false;
  failure.error_summary = "window failed";
  // The child ended long before this is written, yet the summary is found, because childFailure
  // reads the receipt when the end is reported.
  Put(failureReceipt("new"), failure);
  EXPECT_EQ(confirmChild(Context::Background(), *tx_, child.get(), "new", New()).text(),
            "Desktop update child exited before startup confirmation\nwindow failed");
}

TEST_F(SupervisionTest, AChildOpenedByTheLauncherIsJudgedByReceiptsAndTheRuntimeLock) {
  // Has no pid, pidfd or end, like the value startChild builds for the launcher.
  childProcess launched;
  launched.launched_by_open = true;
  launched.role = "new";
  launched.app = New();
  // Before its started receipt it counts as alive even with the lock free.
  EXPECT_FALSE(childAlive(*tx_, &launched));
  Put(startedReceipt("new"), Of("new", New(), 4242));
  // Started and the lock free: the application has come up and is gone again.
  EXPECT_EQ(childAlive(*tx_, &launched).text(), "Desktop update child exited before startup confirmation");
  {
    // A shared lock is enough, since the probe asks for an exclusive one.
    LockHolder app(RuntimeLock(), LOCK_SH);
    ASSERT_TRUE(app.held());
    EXPECT_FALSE(childAlive(*tx_, &launched));
    EXPECT_FALSE(confirmRunning(*tx_, &launched));
  }
  receipt failure = Of("new", New());
  failure.success = false;
  failure.error_summary = "scripted";
  Put(failureReceipt("new"), failure);
  // The summary appears twice: childAlive returns it as the cause, and childFailure joins the same
  // receipt to it.
  EXPECT_EQ(confirmChild(Context::Background(), *tx_, &launched, "new", New()).text(), "scripted\nscripted");
  failure.id = std::string(48, 'e');
  Put(failureReceipt("new"), failure);
  EXPECT_EQ(readChildFailure(*tx_, "new", New()).text(), "Desktop startup failure receipt has a foreign identity");
}

TEST_F(SupervisionTest, StoppingALaunchedChildNeverKillsAProcessThatRunsAnotherProgram) {
  Result<pid_t> unrelated = spawnDetached(spawnRequest{.program = "/bin/sleep", .args = {"60"}, .env = {}, .fds = {}});
  ASSERT_TRUE(unrelated);
  childProcess launched;
  launched.launched_by_open = true;
  launched.role = "new";
  launched.app = New();
  struct stat st {};
  // Records the installed client's identity, as startChild would; /bin/sleep is a different file,
  // so the comparison must fail.
  ASSERT_EQ(::stat((in_.app() + "/Contents/MacOS/brindlex-client").c_str(), &st), 0);
  launched.exe_dev = st.st_dev;
  launched.exe_ino = st.st_ino;
  // The receipt names the unrelated process, as a reused process id would.
  Put(startedReceipt("new"), Of("new", New(), *unrelated));
  {
    LockHolder app(RuntimeLock(), LOCK_SH);
    ASSERT_TRUE(app.held());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    // The holder keeps the lock throughout, so the wait can only end with the context.
    EXPECT_TRUE(Is(stopLaunchedChild(ctx, *tx_, &launched), ErrTimeout()));
    cancel(Error());
  }
  // With WNOHANG, waitpid gives 0 while the child is still running; had it been killed, its
  // process id could come back instead.
  EXPECT_EQ(::waitpid(*unrelated, nullptr, WNOHANG), 0) << "the unrelated process was killed";
  // With the lock free nothing runs: success at once.
  EXPECT_FALSE(stopLaunchedChild(Context::Background(), *tx_, &launched));
  ::kill(*unrelated, SIGKILL);
  ::waitpid(*unrelated, nullptr, 0);
}

TEST(WaitForTest, EndsOnDoneOnAFailureOrWithTheContext) {
  int calls = 0;
  // The count is 1, then 2, then 3: two false answers with a pause after each, then success.
  EXPECT_FALSE(waitFor(Context::Background(), [&]() -> Result<bool> { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(waitFor(Context::Background(), []() -> Result<bool> { return Fail(NewError("boom")); }).text(), "boom");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call: the condition is still asked once, and its false answer leads to
  // the cause given here.
  cancel(NewError("stopped"));
  EXPECT_EQ(waitFor(ctx, []() -> Result<bool> { return false; }).text(), "stopped");
}

}  // namespace
}  // namespace brindlex::selfupdate
