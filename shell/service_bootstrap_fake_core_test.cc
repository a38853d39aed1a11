/*
 * Tests the bootstrap against a fake core that answers commands from a script or from a slow,
 * cancellable run. Commands go in through the page entry point or the start function, and the
 * tests then inspect the commands the core received, the events in a shared recorder and the
 * emergency records. Since runs work on detached threads, outcomes are awaited with eventually
 * rather than read straight away.
 */
#include "shell/service_bootstrap.h"

#include <gtest/gtest.h>

#include "core/base/thread.h"
#include "shell/shell_thread.h"
#include "shell/testing/event_recorder.h"
#include "shell/testing/fake_core.h"
#include "shell/update_policy.h"

namespace brindlex::shell {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::eventually;
using testing::fake_core_commands_for;
using testing::fake_emergency_records;
using testing::scripted;
using testing::set_fake_core;

// Never destroyed: detached run threads may outlive a case.
EventRecorder& BootstrapRecorder() {
  static EventRecorder* recorder = new EventRecorder();
  return *recorder;
}

std::string Status(std::string_view phase, uint64_t revision) {
  return R"({"phase":")" + std::string(phase) + R"(","progress":0,"revision":)" + std::to_string(revision) + "}";
}

// A bootstrap whose run takes 2 s and publishes revisions 1 to 4, 500 ms
// apart, unless it is cancelled.
struct SlowBootstrap {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t revision = 0;  // guarded by mu
  bool cancelled = false; // guarded by mu

  std::string current() {
    std::lock_guard lock(mu);
    // Revision 0 is "idle", 4 is "installed" and 1 to 3 are "downloading", so a run cancelled at
    // revision 1 goes on reporting "downloading".
    return Status(revision == 4 ? "installed" : revision == 0 ? "idle" : "downloading", revision);
  }
  std::string answer(const std::string& command) {
    const std::string op = testing::operation_of(command);
    if (op == "service_bootstrap_start") {
      std::unique_lock lock(mu);
      while (revision < 4 && !cancelled) {
        // wait_for gives the predicate's value: true on cancellation, which leaves before the next
        // increment, and false after a full 500 ms, which publishes one more revision. The wait
        // releases mu, so status and cancel commands are answered while the start command blocks.
        if (cv.wait_for(lock, 500ms, [this] { return cancelled; })) break;
        ++revision;
      }
      // current() locks mu itself and std::mutex is not recursive, so holding the lock here would
      // deadlock.
      lock.unlock();
      return R"({"result":)" + current() + "}";
    }
    if (op == "service_bootstrap_cancel") {
      std::lock_guard lock(mu);
      cancelled = true;
      cv.notify_all();
      return std::string(R"({"result":null})");
    }
    return R"({"result":)" + current() + "}";
  }
};

// Never destroyed, for the same reason as the recorder: a run's thread may still be inside
// answer() when a case ends.
SlowBootstrap& Slow() {
  static SlowBootstrap* slow = new SlowBootstrap();
  return *slow;
}

std::vector<uint64_t> EmittedRevisions() {
  std::vector<uint64_t> out;
  for (const std::string& p : BootstrapRecorder().payloads("desktop-service-bootstrap-status")) {
    // The 11 skips the characters of "revision": with its quotes and colon, and stoull stops at
    // the closing brace. Each payload must therefore carry a numeric revision.
    out.push_back(std::stoull(p.substr(p.find("\"revision\":") + 11)));
  }
  return out;
}

PageAnswer Command(const std::string& action) { return desktop_service_bootstrap(BootstrapRecorder().emitter(), action); }

TEST(RevisionFilter, EmitsTheFirstAndEveryChange) {
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    std::vector<bool> emitted;
  };
  // In the second case the missing revision clears the filter's memory, so the repeated 3 is
  // emitted again. The last case uses 2^64, one more than uint64_t holds, which counts as missing
  // and so is emitted once after the 7.
  const std::vector<Case> cases = {
      {"1, 1, 2 gives two", {Status("checking", 1), Status("checking", 1), Status("installing", 2)},
       {true, false, true}},
      {"3, missing, 3 gives three", {Status("x", 3), R"({"phase":"x"})", Status("x", 3)}, {true, true, true}},
      {"first status is emitted even at revision 0", {Status("idle", 0)}, {true}},
      {"unusable revisions before any usable one give nothing",
       {R"({"revision":-1})", R"({"revision":1.5})", R"({"revision":"2"})", "null"},
       {false, false, false, false}},
      {"a revision too large for 64 bits is unusable", {Status("x", 7), R"({"revision":18446744073709551616})"},
       {true, true}},
  };
  for (const Case& c : cases) {
    // A new filter for each case, since the remembered revision would otherwise decide the next
    // case's first answer.
    RevisionFilter filter;
    std::vector<bool> got;
    for (const std::string& s : c.statuses) got.push_back(filter.should_emit(s));
    EXPECT_EQ(got, c.emitted) << c.name;
  }
}

TEST(ServiceBootstrap, PageSeesEveryRevisionInOrderAndASecondStartOnlyReadsTheStatus) {
  set_fake_core([](const std::string& command) { return Slow().answer(command); });
  PageAnswer first = Command("start");
  ASSERT_TRUE(first.has_value());
  // Revision 1 shows that the start command is being served, so the second start below meets a run
  // in flight.
  ASSERT_TRUE(eventually([] { return Slow().current().find("\"revision\":1") != std::string::npos; }));
  PageAnswer second = Command("start");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->find("\"phase\":\"downloading\""), std::string::npos) << *second;
  ASSERT_TRUE(eventually([] { return !BOOTSTRAP_RUNNING.load(); }, 10s));
  // One recorded start command proves that the second "start" was turned away by the running flag
  // and only read the status.
  EXPECT_EQ(fake_core_commands_for("service_bootstrap_start"),
            std::vector<std::string>{R"({"operation":"service_bootstrap_start","service_bootstrap":{"retry":false}})"});
  // The running flag is cleared before the final status is emitted, so the wait above does not
  // guarantee that revision 4 has arrived.
  ASSERT_TRUE(eventually([] { return !EmittedRevisions().empty() && EmittedRevisions().back() == 4; }));
  std::vector<uint64_t> revisions = EmittedRevisions();
  EXPECT_TRUE(std::is_sorted(revisions.begin(), revisions.end()));
  // Repeats are allowed because the poller and the run's thread can both emit the last revision.
  // Polling every 250 ms against steps of 500 ms gives the poller a chance to see each revision,
  // including 0 before the first step.
  revisions.erase(std::unique(revisions.begin(), revisions.end()), revisions.end());
  EXPECT_EQ(revisions, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

TEST(ServiceBootstrap, CancelAtShutdownEndsTheRunWithItsStatusThen) {
  set_fake_core([](const std::string& command) { return Slow().answer(command); });
  ASSERT_TRUE(Command("retry").has_value());
  ASSERT_TRUE(eventually([] { return Slow().current().find("\"revision\":1") != std::string::npos; }));
  cancel_service_bootstrap();
  // From revision 1 an undisturbed run still needs three steps of 500 ms, so ending within this
  // limit points to the cancellation.
  ASSERT_TRUE(eventually([] { return !BOOTSTRAP_RUNNING.load(); }, 1500ms));
  EXPECT_EQ(fake_core_commands_for("service_bootstrap_start").front(),
            R"({"operation":"service_bootstrap_start","service_bootstrap":{"retry":true}})");
  // The last event must stay below 4: the start command answers a cancelled run with the revision
  // reached by then.
  ASSERT_TRUE(eventually([] { return !EmittedRevisions().empty() && EmittedRevisions().back() < 4; }));
  EXPECT_LT(EmittedRevisions().back(), 4u);
}

TEST(ServiceBootstrap, CancelSendsNothingWhenNoRunIsWantedOrRunning) {
  BOOTSTRAP_WANTED = false;
  cancel_service_bootstrap();
  EXPECT_TRUE(testing::fake_core_commands().empty());
  // The wanted flag alone is enough to send the command, even with no run in flight.
  BOOTSTRAP_WANTED = true;
  cancel_service_bootstrap();
  EXPECT_EQ(fake_core_commands_for("service_bootstrap_cancel").size(), 1u);
}

TEST(ServiceBootstrap, ActionsAreExactAndDismissEmitsBeforeItAnswers) {
  set_fake_core(scripted({{"service_bootstrap_dismiss", R"({"result":{"phase":"skipped","progress":0,"revision":5}})"}}));
  for (const char* action : {"Start", "STATUS", "install", ""}) {
    PageAnswer refused = Command(action);
    ASSERT_FALSE(refused.has_value()) << action;
    EXPECT_EQ(refused.error(), R"({"error_summary":"unsupported Desktop service bootstrap action"})");
  }
  // An unknown action is refused before any core call, so none of the four spellings may leave a
  // command behind.
  EXPECT_TRUE(testing::fake_core_commands().empty());
  PageAnswer dismissed = Command("dismiss");
  EXPECT_EQ(dismissed, PageAnswer(R"({"phase":"skipped","progress":0,"revision":5})"));
  // The event is already recorded when the command returns, and it carries the same text as the
  // answer.
  EXPECT_EQ(BootstrapRecorder().payloads("desktop-service-bootstrap-status"), std::vector<std::string>{*dismissed});
}

TEST(ServiceBootstrap, StartErrorIsAnEmergencyRecordWithTheSummaryAsJson) {
  struct Case {
    const char* reply;
    const char* record;
  };
  // The summary is inserted as JSON text, so a string keeps its quotes and a missing member reads
  // null.
  const Case cases[] = {
      {R"({"error_code":"desktop_native_failed","error_summary":"abc"})", R"(Desktop Service bootstrap failed: "abc")"},
      {R"({"error_code":"desktop_native_failed"})", "Desktop Service bootstrap failed: null"},
  };
  for (const Case& c : cases) {
    // The poller's "not json" reply holds no usable revision, so it can't produce an event. That
    // lets the final check show that a failed start emits no status either.
    set_fake_core(scripted({{"service_bootstrap_start", c.reply}, {"service_bootstrap_status", "not json"}}));
    start_service_bootstrap(BootstrapRecorder().emitter(), false);
    ASSERT_TRUE(eventually([&] {
      std::vector<std::string> r = fake_emergency_records();
      return std::find(r.begin(), r.end(), c.record) != r.end();
    })) << c.record;
    // The next case needs the flag cleared, or its start would return without doing anything.
    ASSERT_TRUE(eventually([] { return !BOOTSTRAP_RUNNING.load(); }));
  }
  EXPECT_TRUE(BootstrapRecorder().payloads("desktop-service-bootstrap-status").empty());
}

bool PollerRunning() {
  for (const auto& [tid, name] : NamedThreads()) {
    if (name == "desktop-service-bootstrap-poll") return true;
  }
  return false;
}

// A run whose thread cannot be created must not leave its poller polling
// for ever, nor the running flag set.
TEST(ServiceBootstrap, StartThreadThatCannotBeCreatedEndsTheRun) {
  // Only the run's thread is refused. The poller has a different name and is started first, so it
  // really is running when the failure comes.
  set_thread_refusal_for_testing([](std::string_view name) { return name == "desktop-service-bootstrap"; });
  start_service_bootstrap(BootstrapRecorder().emitter(), false);
  // No waiting is needed: the failed start ends the run on the calling thread before returning.
  EXPECT_FALSE(BOOTSTRAP_RUNNING.load());
  EXPECT_EQ(fake_emergency_records(),
            std::vector<std::string>{"Desktop Service bootstrap start: Resource temporarily unavailable"});
  EXPECT_TRUE(eventually([] { return !PollerRunning(); }, 2000ms));
  const size_t polls = fake_core_commands_for("service_bootstrap_status").size();
  // The finished flag is set right after the poller starts, so the poller either sees it at once
  // and sends nothing, or gets in one look before sleeping.
  EXPECT_LE(polls, 1u);
  // The refusal is global state and would also stop the run started below.
  set_thread_refusal_for_testing(nullptr);
  // The next run starts normally.
  set_fake_core(scripted({{"service_bootstrap_start", R"({"result":)" + Status("installed", 1) + "}"}}));
  start_service_bootstrap(BootstrapRecorder().emitter(), false);
  EXPECT_TRUE(eventually([] { return fake_core_commands_for("service_bootstrap_start").size() == 1; }));
}

TEST(InitializeServiceBootstrap, SendsThePolicyAndRemembersTheFeed) {
  EXPECT_FALSE(initialize_service_bootstrap());
  EXPECT_TRUE(BOOTSTRAP_WANTED.load());
  EXPECT_EQ(fake_core_commands_for("service_bootstrap_initialize"),
            std::vector<std::string>{R"({"operation":"service_bootstrap_initialize","service_bootstrap":{"policy":{"arch":")" +
                                     std::string(kUpdateArch) + R"(","desktop_feed":")" +
                                     feed_for_arch(update_feed_and_team().feed) + R"(","team":"ZQ3RW8XM5P"}}})"});
  // Cleared first so that the check at the end can tell that a refused policy does not set it.
  BOOTSTRAP_WANTED = false;
  set_fake_core(scripted({{"service_bootstrap_initialize",
                           R"({"error_summary":"resolve user home directory: $HOME is not defined","error_code":"desktop_native_failed"})"}}));
  // The reply has error_summary first while the expected text has error_code first, so this
  // comparison also fixes the member order of the compacted error.
  EXPECT_EQ(initialize_service_bootstrap().text(),
            R"({"error_code":"desktop_native_failed","error_summary":"resolve user home directory: $HOME is not defined"})");
  EXPECT_FALSE(BOOTSTRAP_WANTED.load());
}

}  // namespace
}  // namespace brindlex::shell
