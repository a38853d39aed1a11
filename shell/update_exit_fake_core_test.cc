/*
 * Drives the update calls of start-up and exit against the fake core and checks their texts,
 * command order and time limits. The scripted handler decides the replies, the switches are set by
 * hand where initialisation is not under test, and the assertions read the recorded commands and
 * emergency records. Several tests expect an empty or exact command list, which the fake does not
 * clear, so they need a process in which no earlier test has sent commands.
 */
#include "shell/update_exit.h"

#include <gtest/gtest.h>

#include "shell/shell_thread.h"
#include "shell/testing/event_recorder.h"
#include "shell/testing/fake_core.h"
#include "shell/update_policy.h"
#include "shell/update_scheduler.h"

namespace brindlex::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::fake_core_commands;
using testing::fake_core_commands_for;
using testing::fake_emergency_records;
using testing::scripted;
using testing::set_fake_core;

// A negative value gives a deadline that has already passed.
ExitDeadline In(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

// Compares whole texts against every record made so far in the process.
bool HasRecord(const std::string& text) {
  for (const std::string& r : fake_emergency_records()) {
    if (r == text) return true;
  }
  return false;
}

TEST(InitializeSelfUpdate, SendsBundleConfigAndPolicyAndSetsTheSwitches) {
  struct Case {
    const char* name;
    const char* reply;
    bool available;
    bool has_feed;
    std::vector<std::string> records;
  };
  // Three of the four replies carry no has_feed and still expect true, so the table holds only
  // when the policy has a feed for the running architecture.
  const std::vector<Case> cases = {
      {"available with a feed", R"({"result":{"available":true,"has_feed":true}})", true, true, {}},
      {"available without has_feed follows the built-in feed", R"({"result":{"available":true}})", true, true, {}},
      {"unavailable is one record with the reason quoted",
       R"({"result":{"available":false,"error_summary":"logs inside the update area"}})", false, true,
       {R"(Desktop self-update initialization: "logs inside the update area")"}},
      {"unavailable without a reason", R"({"result":{"available":false}})", false, true,
       {"Desktop self-update initialization: null"}},
  };
  for (const Case& c : cases) {
    // Both switches are reset so that a value left by the previous case cannot satisfy this one.
    UPDATE_AVAILABLE = false;
    UPDATE_HAS_FEED = false;
    // Emergency records accumulate; those up to this count belong to earlier cases and are erased
    // before the comparison.
    const size_t records_before = fake_emergency_records().size();
    set_fake_core(scripted({{"update_initialize", c.reply}}));
    // False means no error: an unavailable updater still lets the start go on.
    EXPECT_FALSE(initialize_self_update("/etc/b.toml")) << c.name;
    EXPECT_EQ(UPDATE_AVAILABLE.load(), c.available) << c.name;
    EXPECT_EQ(UPDATE_HAS_FEED.load(), c.has_feed) << c.name;
    std::vector<std::string> records = fake_emergency_records();
    records.erase(records.begin(), records.begin() + static_cast<ptrdiff_t>(records_before));
    EXPECT_EQ(records, c.records) << c.name;
  }
  const std::string bundle = app_bundle_path().value();
  // The first command is enough, since each case sends the same one. The comparison is of exact
  // text, so key order and spacing count.
  EXPECT_EQ(fake_core_commands_for("update_initialize").front(),
            R"({"operation":"update_initialize","update":{"app_path":")" + bundle +
                R"(","config_path":"/etc/b.toml","policy":)" + update_policy_json() + "}}");
}

TEST(InitializeSelfUpdate, CoreErrorIsTheStartUpError) {
  set_fake_core(scripted(
      {{"update_initialize", R"({"error_summary":"Desktop update owner already initialized","error_code":"desktop_native_failed"})"}}));
  // The reply has error_summary first and the expected text has error_code first, so the compact
  // text does not keep the reply's key order.
  EXPECT_EQ(initialize_self_update("").text(),
            R"({"error_code":"desktop_native_failed","error_summary":"Desktop update owner already initialized"})");
  // The function returns before it stores availability, so the switch keeps the value it had.
  EXPECT_FALSE(UPDATE_AVAILABLE.load());
}

TEST(UpdateExit, NothingReachesTheCoreWhileUpdatesAreUnavailable) {
  UPDATE_AVAILABLE = false;
  EXPECT_EQ(cancel_update(In(1000ms)), std::nullopt);
  EXPECT_EQ(shutdown_updates(In(1000ms)), std::nullopt);
  EXPECT_EQ(send_update_exit_receipt(true, "", In(1000ms)), std::nullopt);
  EXPECT_EQ(report_update_startup_failure("boom", In(1000ms)), std::nullopt);
  EXPECT_TRUE(fake_core_commands().empty());
}

TEST(UpdateExit, ShutdownSendsCancelArmAndShutdownInOrder) {
  UPDATE_AVAILABLE = true;
  // Only the arming fails; operations outside the table get a null result, which counts as
  // success.
  set_fake_core(scripted({{"update_arm_on_quit", R"({"error_code":"desktop_native_failed","error_summary":"arm"})"}}));
  EXPECT_EQ(shutdown_updates(In(2000ms)), std::nullopt) << "an arming failure is not reported";
  std::vector<std::string> ops;
  // The whole list is compared, so an extra command would fail the test as well as a wrong order.
  for (const std::string& c : fake_core_commands()) ops.push_back(testing::operation_of(c));
  EXPECT_EQ(ops, (std::vector<std::string>{"update_cancel", "update_arm_on_quit", "update_shutdown"}));
}

TEST(UpdateExit, FailedCancelAndShutdownAreJoinedInOrder) {
  UPDATE_AVAILABLE = true;
  set_fake_core(scripted({{"update_cancel", R"({"error_code":"desktop_native_failed","error_summary":"c"})"},
                          {"update_shutdown", R"({"error_code":"desktop_native_failed","error_summary":"s"})"}}));
  EXPECT_EQ(shutdown_updates(In(2000ms)),
            R"({"error_code":"desktop_native_failed","error_summary":"c"}; )"
            R"({"error_code":"desktop_native_failed","error_summary":"s"})");
}

TEST(UpdateExit, ExpiredDeadlineStartsNoWorker) {
  UPDATE_AVAILABLE = true;
  // Three workers are refused but the text appears twice: the cancel's and the shutdown's are
  // kept, the arming's is dropped.
  EXPECT_EQ(shutdown_updates(In(-1ms)),
            "Desktop update exit deadline already expired; Desktop update exit deadline already expired");
  EXPECT_TRUE(fake_core_commands().empty());
}

// A scheduler whose clocks make a check due at its first evaluation.
UpdateClocks CheckAtOnce() {
  UpdateClocks clocks = real_update_clocks();
  // Each reading is a minute after the previous one.
  clocks.mono_now = [start = std::chrono::steady_clock::now(), readings = std::make_shared<int>(0)] {
    return start + (*readings)++ * 60s;
  };
  // Returns without sleeping, so the scheduler does not spend real time between evaluations; the
  // answer turns false once it is stopped.
  clocks.wait = [](UpdateSchedulerSignal& signal, std::chrono::steady_clock::duration) {
    std::lock_guard lock(signal.mu);
    return !signal.stopped;
  };
  return clocks;
}

// The check sleeps 1500 ms against a 300 ms deadline. The cancel is answered at once, the
// scheduler wait takes the rest, and the arming and shutdown are then refused, of which only the
// shutdown's text is reported. The scheduler's own record follows when the check returns, well
// within the 5 s that eventually allows.
TEST(UpdateExit, SchedulerStuckInACheckUsesUpTheDeadlineAndReportsItsLateEnd) {
  // Never freed, like the recorder below, because the detached scheduler thread can still run
  // after the test body ends.
  static std::atomic<bool>* in_check = new std::atomic<bool>(false);
  set_fake_core([](const std::string& command) {
    if (testing::operation_of(command) == "update_check") {
      *in_check = true;
      std::this_thread::sleep_for(1500ms);
    }
    return std::string(R"({"result":{"phase":"current","revision":1}})");
  });
  UPDATE_AVAILABLE = true;
  UPDATE_HAS_FEED = true;
  static testing::EventRecorder* recorder = new testing::EventRecorder();
  ASSERT_FALSE(spawn_update_scheduler(recorder->emitter(), CheckAtOnce()));
  // Stopping before the check has begun could let the scheduler end in time, and the time-out
  // would not occur.
  ASSERT_TRUE(eventually([] { return in_check->load(); }));
  EXPECT_EQ(shutdown_updates(In(300ms)),
            "Desktop update scheduler shutdown: timed out waiting on channel; "
            "Desktop update exit deadline already expired");
  EXPECT_TRUE(fake_core_commands_for("update_arm_on_quit").empty());
  EXPECT_TRUE(fake_core_commands_for("update_shutdown").empty());
  EXPECT_TRUE(eventually([] { return HasRecord("Desktop update scheduler finished after its deadline"); }));
}

TEST(UpdateCloseWorker, LateOutcomeBecomesAnEmergencyRecord) {
  struct Case {
    const char* reply;
    const char* record;
  };
  const Case cases[] = {
      {R"({"result":null})", "Desktop update work finished after exit deadline: Ok(())"},
      {R"({"error_code":"desktop_native_failed","error_summary":"say \"no\" \\ here"})",
       R"(Desktop update work finished after exit deadline: Err("{\"error_code\":\"desktop_native_failed\",\"error_summary\":\"say \\\"no\\\" \\\\ here\"}"))"},
  };
  for (const Case& c : cases) {
    // The answer comes after 300 ms while the caller waits 50 ms, so the worker finds its waiter
    // gone.
    set_fake_core(scripted({{"update_shutdown", c.reply, 300ms}}));
    EXPECT_EQ(spawn_update_close_worker(R"({"operation":"update_shutdown","update":{}})", In(50ms)),
              "Desktop update exit deadline: timed out waiting on channel");
    EXPECT_TRUE(eventually([&] { return HasRecord(c.record); })) << c.record;
  }
}

TEST(UpdateCloseWorker, ThreadThatCannotStartIsTheSystemText) {
  // Refuses by name, so only the close worker's thread fails to start; the hook is cleared below
  // so that it does not reach later starts.
  set_thread_refusal_for_testing([](std::string_view name) { return name == "desktop-update-close"; });
  EXPECT_EQ(spawn_update_close_worker(R"({"operation":"update_shutdown","update":{}})", In(1000ms)),
            "Resource temporarily unavailable");
  set_thread_refusal_for_testing(nullptr);
  EXPECT_TRUE(fake_core_commands().empty());
}

// A core that answers "update_exit_receipt" late cannot hold the exit past
// its deadline.
TEST(UpdateExitReceipt, IsBoundedByTheExitDeadline) {
  // Never freed because the worker sets it long after the caller has given up: the answer takes 2
  // s, the wait ends at 200 ms.
  static std::atomic<bool>* answered = new std::atomic<bool>(false);
  set_fake_core([](const std::string&) {
    std::this_thread::sleep_for(2s);
    *answered = true;
    return std::string(R"({"result":null})");
  });
  UPDATE_AVAILABLE = true;
  EXPECT_EQ(send_update_exit_receipt(false, "boom", In(200ms)),
            "Desktop update exit deadline: timed out waiting on channel");
  // Still false here, which shows that the call returned before the core had answered.
  EXPECT_FALSE(answered->load()) << "the receipt waited for the core";
  // The fake records a command before it runs the handler, so the receipt is visible although its
  // answer is pending.
  EXPECT_EQ(fake_core_commands_for("update_exit_receipt"),
            std::vector<std::string>{
                R"({"operation":"update_exit_receipt","update":{"error_summary":"boom","success":false}})"});
}

TEST(UpdateStartupFailure, SendsTheSummaryThroughTheCloseWorker) {
  UPDATE_AVAILABLE = true;
  // No handler is set, so the fake answers with a null result, which the worker turns into an
  // empty outcome.
  EXPECT_EQ(report_update_startup_failure("no window", In(500ms)), std::nullopt);
  EXPECT_EQ(fake_core_commands_for("update_startup_failed"),
            std::vector<std::string>{
                R"({"operation":"update_startup_failed","update":{"error_summary":"no window"}})"});
}

}  // namespace
}  // namespace brindlex::shell
