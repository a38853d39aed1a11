/*
 * Drives the update scheduler and the update operations of the page and the menu against a
 * scripted core, so no real feed and no hour-long wait is involved. The due rule is tested as
 * plain arithmetic on a schedule, while the scheduler runs on its own thread under a fake clock
 * that its waits push forward. Replies go in through set_fake_core; results are read back as
 * recorded events, core commands and emergency records. UPDATE_AVAILABLE and UPDATE_HAS_FEED are
 * process-wide, so the cases about starting and availability set them before they call the code
 * under test.
 */
#include "shell/update_scheduler.h"

#include <gtest/gtest.h>

#include "shell/testing/event_recorder.h"
#include "shell/testing/fake_core.h"

namespace brindlex::shell {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::eventually;
using testing::fake_core_commands_for;
using testing::fake_emergency_records;
using testing::ScriptedReply;
using testing::scripted;
using testing::set_fake_core;

// Both replies wrap the state in "result", and the page and the events get just that inner object.
// The phase steers the scheduler: after "available" it goes on to update_preload, after "current"
// it does not.
constexpr char kCurrent[] = R"({"result":{"phase":"current","revision":1}})";
constexpr char kAvailable[] = R"({"result":{"phase":"available","revision":2}})";

// Threads of a case may outlive it; what they touch is never destroyed.
EventRecorder& SchedulerRecorder() {
  static EventRecorder* recorder = new EventRecorder();
  return *recorder;
}

// What counts is how far the wall step exceeds the monotonic step. 71 s against 10 s is 61 s ahead
// and is taken as a sleep, so a retry is set 5 s later; 70 s against 10 s is exactly 60 s and sets
// nothing.
TEST(UpdateCheckDue, FollowsTheDueRules) {
  const SteadyTime t0{};
  const WallTime w0{};
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> last_check;  // relative to t0
    std::chrono::seconds mono_step;                  // since the previous evaluation
    std::chrono::seconds wall_step;
    bool due_now;
    std::optional<std::chrono::seconds> retry_at;  // relative to the evaluation
  };
  const Case cases[] = {
      {"before the first check", std::nullopt, 25s, 25s, false, std::nullopt},
      {"first check at 30 s", std::nullopt, 30s, 30s, true, std::nullopt},
      {"wall 61 s ahead makes a check due 5 s later", std::nullopt, 10s, 71s, false, 5s},
      {"wall exactly 60 s ahead changes nothing", std::nullopt, 10s, 70s, false, std::nullopt},
      {"wall going backwards never triggers", std::nullopt, 10s, -3600s, false, std::nullopt},
      {"after a sleep, never sooner than 60 s after the last check", 10s, 10s, 100s, false, 50s},
      {"retry after sleep decides even when the regular due time passed", 10s, 100s, 200s, false, 5s},
  };
  for (const Case& c : cases) {
    UpdateCheckSchedule s = initial_update_schedule(t0, w0);
    if (c.last_check) {
      s.last_check = t0 + *c.last_check;
      // A due time already in the past shows that a pending retry outranks it: in the last row now
      // is t0 + 110 s, yet the check is not due until the retry 5 s later.
      s.next_due = t0;  // long past
      s.mono_ref = t0 + *c.last_check;
      s.wall_ref = w0 + *c.last_check;
    }
    // Steps count from the schedule's own references, not from t0. In the row with a 50 s retry
    // the last check is at t0 + 10 s and now is t0 + 20 s, so the retry falls on t0 + 70 s, which
    // is 60 s after that check.
    const SteadyTime now = s.mono_ref + c.mono_step;
    const WallTime wall_now = s.wall_ref + c.wall_step;
    EXPECT_EQ(update_check_due(s, now, wall_now), c.due_now) << c.name;
    // Must be an ASSERT, because the lines below dereference s.retry_at whenever the row expects
    // one.
    ASSERT_EQ(s.retry_at.has_value(), c.retry_at.has_value()) << c.name;
    if (c.retry_at) {
      EXPECT_EQ(*s.retry_at - now, *c.retry_at) << c.name;
      // Evaluates the same schedule again at the retry time. Both clocks move by the same amount,
      // so no new gap opens between them and the check has to come due.
      EXPECT_TRUE(update_check_due(s, *s.retry_at, wall_now + *c.retry_at)) << c.name;
    }
  }
}

// Monotonic and wall time that move only when the scheduler waits, 5 s per
// wait, up to a horizon; past it the wait blocks until the scheduler stops.
struct FakeClocks {
  std::mutex mu;
  SteadyTime mono{};
  WallTime wall{};
  // Set before the scheduler starts and not changed afterwards, which is why the cases can read it
  // without the lock.
  std::chrono::seconds horizon{0};
  std::chrono::seconds elapsed{0};

  std::chrono::seconds now_offset() {
    std::lock_guard lock(mu);
    return elapsed;
  }
  UpdateClocks clocks() {
    return UpdateClocks{
        .mono_now = [this] { std::lock_guard lock(mu); return mono; },
        .wall_now = [this] { std::lock_guard lock(mu); return wall; },
        .wait = [this](UpdateSchedulerSignal& signal, std::chrono::steady_clock::duration step) {
          {
            std::lock_guard lock(mu);
            // Below the horizon a wait returns at once after moving both clocks by the same step,
            // so this clock never looks like a sleep. With 5 s steps, a horizon of 7300 s is
            // reached after 1460 waits.
            if (elapsed < horizon) {
              mono += step;
              wall += step;
              elapsed += std::chrono::duration_cast<std::chrono::seconds>(step);
              // Taken while mu is held, so the order is mu, then signal.mu. A stop is reported
              // here too, otherwise the scheduler would run on to the horizon before noticing it.
              std::lock_guard signal_lock(signal.mu);
              return !signal.stopped;
            }
          }
          // Runs after the block above has released mu. Holding it during this real wait would
          // block now_offset and both clock readers for up to 10 s.
          return wait_update_scheduler(signal, 10s);
        }};
  }
};

TEST(UpdateScheduler, ChecksAt30SecondsThenHourlyAndPreloadsWhatIsAvailable) {
  static FakeClocks* fake = new FakeClocks();
  // Leaves room for checks at 30 s, 3630 s and 7230 s and ends well before the next one at 10830
  // s.
  fake->horizon = 7300s;
  static std::mutex* mu = new std::mutex();
  static std::vector<std::string>* calls = new std::vector<std::string>();
  set_fake_core([](const std::string& command) {
    const std::string op = testing::operation_of(command);
    std::lock_guard lock(*mu);
    // Stamps the operation with the fake time, giving entries such as "update_check@30". This
    // takes the clock's lock while *mu is held; the clock functions never take *mu, so the two
    // cannot deadlock.
    calls->push_back(op + "@" + std::to_string(fake->now_offset().count()));
    // The call has already been pushed, so a size of 1 means the very first one. That check alone
    // answers "available", which is why one preload is expected and the later checks bring none.
    return std::string(op == "update_check" && calls->size() == 1 ? kAvailable : kCurrent);
  });
  UPDATE_AVAILABLE = true;
  UPDATE_HAS_FEED = true;
  ASSERT_FALSE(spawn_update_scheduler(SchedulerRecorder().emitter(), fake->clocks()));
  ASSERT_FALSE(spawn_update_scheduler(SchedulerRecorder().emitter(), fake->clocks())) << "a second start changes nothing";
  ASSERT_TRUE(eventually([] { return fake->now_offset() >= fake->horizon; }));
  // Taking the handle makes this case responsible for the thread: signal the stop, wait for done,
  // then join. A joinable std::thread that is destroyed without a join ends the process.
  std::optional<UpdateSchedulerHandle> handle = take_update_scheduler();
  ASSERT_TRUE(handle);
  stop_update_scheduler(*handle->signal);
  // The bounded wait comes before the join, which has no time limit of its own, so a scheduler
  // that is slow to stop is recorded as a failed expectation first.
  EXPECT_EQ(handle->done->wait_until(std::chrono::steady_clock::now() + 5s), CompletionChannel<bool>::Wait::kReceived);
  handle->thread.join();
  std::lock_guard lock(*mu);
  EXPECT_EQ(*calls, (std::vector<std::string>{"update_check@30", "update_preload@30", "update_check@3630",
                                              "update_check@7230"}));
  // One status event for each of the four core calls listed above, the preload included.
  EXPECT_EQ(SchedulerRecorder().payloads("desktop-update-status").size(), 4u);
}

// Both flags are needed. Spawning returns no error in either case, so the missing handle is what
// proves that nothing was started.
TEST(UpdateScheduler, NotStartedWithoutUpdatesOrFeed) {
  struct Case {
    bool available, has_feed;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    UPDATE_AVAILABLE = c.available;
    UPDATE_HAS_FEED = c.has_feed;
    EXPECT_FALSE(spawn_update_scheduler(SchedulerRecorder().emitter()));
    EXPECT_FALSE(take_update_scheduler().has_value());
  }
}

TEST(UpdateScheduler, ReportsOnlyFailuresTheCoreDidNotReport) {
  static FakeClocks* fake = new FakeClocks();
  // Enough for the checks at 30 s and 3630 s, and short of a third at 7230 s that would change the
  // count.
  fake->horizon = 3700s;
  static std::atomic<int>* checks = new std::atomic<int>(0);
  set_fake_core([](const std::string&) {
    // The first check fails the core's way; the second with an unreadable reply.
    return std::string(checks->fetch_add(1) == 0
                           ? R"({"error_code":"desktop_native_failed","error_summary":"feed down"})"
                           : "not json");
  });
  UPDATE_AVAILABLE = true;
  UPDATE_HAS_FEED = true;
  ASSERT_FALSE(spawn_update_scheduler(SchedulerRecorder().emitter(), fake->clocks()));
  // Waits for the record as well as the count, since the count goes up inside the core call,
  // before the scheduler has seen the unreadable reply and reported it.
  ASSERT_TRUE(eventually([] { return checks->load() == 2 && !fake_emergency_records().empty(); }));
  const std::vector<std::string> records = fake_emergency_records();
  // Exactly one record from two failures: the first carries an error code of the core and stays
  // silent, the second is the one reported.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("Desktop background update check: \"")) << records[0];
}

TEST(RunUpdateOperation, EmitsTheProjectionOfEveryOperationButStatus) {
  struct Case {
    const char* name;
    const char* operation;
    const char* reply;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"status is never broadcast", "update_status", kCurrent, {}},
      {"a success broadcasts its result", "update_check", kAvailable, {R"({"phase":"available","revision":2})"}},
      {"a failure broadcasts the result it carries", "update_install",
       R"({"error_code":"desktop_native_failed","error_summary":"x","result":{"phase":"failed","revision":3}})",
       {R"({"phase":"failed","revision":3})"}},
      {"a failure without result broadcasts nothing", "update_preload",
       R"({"error_code":"desktop_native_failed","error_summary":"x"})", {}},
  };
  for (const Case& c : cases) {
    // A fresh recorder for each row keeps the events of earlier rows out of the comparison.
    EventRecorder recorder;
    set_fake_core(scripted({{c.operation, c.reply}}));
    (void)run_update_operation(recorder.emitter(), c.operation);
    EXPECT_EQ(recorder.payloads("desktop-update-status"), c.events) << c.name;
  }
  // Just one row runs update_check, so the last such command is its own. An operation without
  // arguments still sends an empty "update" object.
  EXPECT_EQ(fake_core_commands_for("update_check").back(), R"({"operation":"update_check","update":{}})");
}

// A failed broadcast must not turn a successful operation into an error: the caller still gets the
// result, and the refusal goes to the emergency records.
TEST(RunUpdateOperation, RefusedEventIsAnEmergencyRecordAndTheAnswerStands) {
  EventRecorder recorder;
  recorder.refuse_with("window gone");
  set_fake_core(scripted({{"update_check", kCurrent}}));
  CallResult answer = run_update_operation(recorder.emitter(), "update_check");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"phase":"current","revision":1})");
  EXPECT_EQ(fake_emergency_records(), std::vector<std::string>{"Desktop update state notification: window gone"});
}

// Silenced are known string codes, even without a summary, and the summary about another update
// owning the installation, whatever its code. A missing or numeric code and text that is not JSON
// stay reportable.
TEST(ClassifyUpdateError, SilencesOnlyTheCoresOwnAndForeignUpdateFailures) {
  struct Case {
    const char* error;
    bool silenced;
  };
  const Case cases[] = {
      {R"({"error_code":"desktop_native_failed","error_summary":"x"})", true},
      {R"({"error_code":"update_busy"})", true},
      {R"({"error_code":"other","error_summary":"lock: another Desktop update owns this installation"})", true},
      {R"({"error_summary":"Desktop native host returned no allocation"})", false},
      {R"({"error_code":7,"error_summary":"x"})", false},
      {"not json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_update_error(c.error), c.silenced) << c.error;
}

// Shutdown needs both the install action and the "restarting" phase. The rows change one of them
// at a time: install with "ready" and check with "restarting" both resolve without a shutdown.
TEST(DesktopUpdate, InstallThatRestartsBeginsTheShutdownAfterTheEvent) {
  struct Case {
    const char* name;
    const char* action;
    const char* reply;
    bool shutdown;
    bool resolved;
    size_t events;
  };
  const Case cases[] = {
      {"restarting", "install", R"({"result":{"phase":"restarting","revision":4}})", true, true, 1},
      {"install answering ready", "install", R"({"result":{"phase":"ready","revision":4}})", false, true, 1},
      {"failed install", "install",
       R"({"error_code":"desktop_native_failed","error_summary":"Desktop update must be checked before installation"})",
       false, false, 0},
      {"check that restarts is not an install", "check", R"({"result":{"phase":"restarting","revision":4}})", false,
       true, 1},
      {"status emits nothing", "status", kCurrent, false, true, 0},
  };
  for (const Case& c : cases) {
    EventRecorder recorder;
    std::atomic<int> shutdowns{0};
    std::atomic<size_t> events_at_shutdown{0};
    UpdateHost host{recorder.emitter(), [&] {
                      // Captures how many events were out when shutdown began. A value of 1 below
                      // proves that the page was told before the application started to close.
                      events_at_shutdown = recorder.events().size();
                      ++shutdowns;
                    }};
    set_fake_core([&](const std::string&) { return std::string(c.reply); });
    PageAnswer answer = desktop_update(host, c.action);
    EXPECT_EQ(answer.has_value(), c.resolved) << c.name;
    EXPECT_EQ(shutdowns.load(), c.shutdown ? 1 : 0) << c.name;
    if (c.shutdown) {
      EXPECT_EQ(events_at_shutdown.load(), 1u) << c.name;
    }
    EXPECT_EQ(recorder.events().size(), c.events) << c.name;
  }
}

// Matching is exact, so "Check" is refused. So is "preload": the scheduler uses that operation,
// but the page may not ask for it.
TEST(DesktopUpdate, UnknownActionNeverReachesTheCore) {
  UpdateHost host{SchedulerRecorder().emitter(), nullptr};
  for (const char* action : {"Check", "preload", ""}) {
    PageAnswer answer = desktop_update(host, action);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), R"({"error_summary":"unsupported Desktop update action"})");
  }
  EXPECT_TRUE(testing::fake_core_commands().empty());
}

// The disabled half has to run first, because its check that the core got no command would fail
// after the enabled call. It answers the JSON text "null" rather than an error.
TEST(DesktopUpdateReady, PassesTheBuildOnOnlyWhenUpdatesAreAvailable) {
  set_fake_core(scripted({{"update_ready", R"({"result":{"recovery_error_summary":"","recovery_restored":false}})"}}));
  UPDATE_AVAILABLE = false;
  PageAnswer off = desktop_update_ready(R"({"tag":"v1"})");
  EXPECT_EQ(off, PageAnswer("null"));
  EXPECT_TRUE(testing::fake_core_commands().empty());
  UPDATE_AVAILABLE = true;
  PageAnswer on = desktop_update_ready(R"({"tag":"v1"})");
  EXPECT_EQ(on, PageAnswer(R"({"recovery_error_summary":"","recovery_restored":false})"));
  EXPECT_EQ(fake_core_commands_for("update_ready"),
            std::vector<std::string>{R"({"operation":"update_ready","update":{"build":{"tag":"v1"}}})"});
}

TEST(MenuUpdateCheck, ChecksOnceAndNeverPreloads) {
  set_fake_core(scripted({{"update_check", kAvailable}}));
  UPDATE_AVAILABLE = false;
  // With updates unavailable the menu event is still sent, but no check follows; the single status
  // event and single update_check command below both come from the second trigger.
  trigger_menu_update_check(SchedulerRecorder().emitter());
  EXPECT_EQ(SchedulerRecorder().payloads("desktop-update-menu-triggered"), std::vector<std::string>{R"({"source":"menu"})"});
  UPDATE_AVAILABLE = true;
  trigger_menu_update_check(SchedulerRecorder().emitter());
  // The check may finish after the trigger returns, so the commands are counted once its status
  // event has arrived.
  ASSERT_TRUE(eventually([] { return SchedulerRecorder().payloads("desktop-update-status").size() == 1; }));
  EXPECT_EQ(SchedulerRecorder().payloads("desktop-update-menu-triggered").size(), 2u);
  EXPECT_EQ(fake_core_commands_for("update_check").size(), 1u);
  EXPECT_TRUE(fake_core_commands_for("update_preload").empty());
}

}  // namespace
}  // namespace brindlex::shell
