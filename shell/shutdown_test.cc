/*
 * Exercises the shutdown functions against a scripted double, without an application handle, so
 * the page drain and the thread that ends the run stay out of play. FakeExit supplies the
 * LifecycleSteps, a Lifecycle is built on them, and the tests then compare the returned report or
 * code with the calls and emergency records the double logged. Budgets, report joining, draining
 * and finishing are tested directly on the test's thread. The last two tests start the real worker
 * thread and read its report through the channel.
 */
#include "shell/shutdown.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/base/json.h"

namespace brindlex::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A core and plugin double: scripted replies by operation, an optional pause
// before answering, and a log of every call and emergency record.
struct FakeExit {
  // Guards the logs and scripted replies, because the worker tests run the steps on another
  // thread. Scripts and the two error fields are to be set before the steps run.
  std::mutex mu;
  std::map<std::string, CallResult> replies;  // by operation; else success with null
  // How long call sleeps before answering, by operation; an operation without an entry answers at
  // once.
  std::map<std::string, Clock::duration> pauses;
  std::vector<std::string> calls;
  std::vector<std::string> emergencies;
  std::optional<std::string> seal_error;
  std::optional<std::string> retire_error;

  // The returned steps hold a plain pointer to this object, so it must outlive every lifecycle and
  // worker that may still call them. Page drain, bootstrap cancel and updater steps stay unset:
  // tests add those they need, and must pass no application handle to the drain.
  LifecycleSteps steps() {
    LifecycleSteps s;
    s.call = [this](std::string_view command) -> CallResult {
      Result<json::Document> doc = json::Document::Parse(command);
      // A command that parses must carry an "operation" member, since the pointer from Find is
      // used unchecked.
      std::string op = doc ? doc->root().Find("operation")->string_value() : "";
      Clock::duration pause{};
      {
        // This lock ends before the sleep, so the test thread can read the logs while a call is
        // paused.
        std::lock_guard lock(mu);
        calls.emplace_back(command);
        if (auto it = pauses.find(op); it != pauses.end()) pause = it->second;
      }
      std::this_thread::sleep_for(pause);
      std::lock_guard lock(mu);
      auto it = replies.find(op);
      return it == replies.end() ? CallResult("null") : it->second;
    };
    s.emergency = [this](std::string_view text) {
      std::lock_guard lock(mu);
      emergencies.emplace_back(text);
    };
    s.require_log_seal = [this] { return seal_error; };
    s.retire_document = [this] { return retire_error; };
    return s;
  }
  // Returns a copy made under the lock, so the caller can inspect it while the worker goes on
  // logging.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::string> Emergencies() {
    std::lock_guard lock(mu);
    return emergencies;
  }
};

// The rows cover the cap (4900 - 100 = 4800, cut to 4500), a time below the margin (50 gives 0
// rather than wrapping) and the first value that leaves the core anything (101 gives 1).
TEST(ShutdownBudgets, ComeFromTheTimeLeft) {
  struct Case {
    Clock::duration left;
    uint64_t core_ms;
    uint64_t flush_ms;
    Clock::duration drain;
  } cases[] = {
      {4900ms, 4500, 4500, 1250ms},
      {300ms, 200, 300, 300ms},
      {50ms, 0, 50, 50ms},
      {100ms + 999us, 0, 100, 100ms + 999us},  // whole milliseconds drop the fraction
      {101ms, 1, 101, 101ms},
      {0ms, 0, 0, 0ms},
  };
  for (const Case& c : cases) {
    // Traced in microseconds, so the row with a fraction does not read as a plain 100 ms.
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::microseconds>(c.left).count());
    EXPECT_EQ(core_shutdown_budget_ms(c.left), c.core_ms);
    EXPECT_EQ(emergency_flush_budget_ms(c.left), c.flush_ms);
    EXPECT_EQ(page_log_drain_budget(c.left), c.drain);
  }
}

TEST(ShutdownReport, JoinsErrorsBeforeLogErrors) {
  EXPECT_EQ(join_shutdown_errors({}), std::nullopt);
  EXPECT_EQ(join_shutdown_errors({{"a", "b"}, {"c"}}), "a; b; c");
  EXPECT_EQ(join_shutdown_errors({{}, {"c"}}), "c");
  // One empty text is still a failure, so the result is an empty string and not none.
  EXPECT_EQ(join_shutdown_errors({{""}, {}}), "");
}

// Each row but the clean one makes a single step fail and names the list its text must land in.
// The rows for the core's reply go through the order of fallbacks and the strict test for a
// boolean flag.
TEST(DrainNativeHost, SortsEachFailureIntoItsList) {
  // Has both summaries, to show that the inner log_error_summary is chosen over "whole".
  const std::string stopped_logs_failed =
      R"({"error_code":"desktop_native_failed","error_summary":"whole","result":{"core_resources_stopped":true,"log_error_summary":"log file closed late"}})";
  struct Case {
    const char* name;
    std::optional<std::string> seal_error;
    std::optional<std::string> retire_error;
    std::optional<std::string> shutdown_error;
    std::vector<std::string> errors;
    std::vector<std::string> log_errors;
  } cases[] = {
      {"clean", {}, {}, {}, {}, {}},
      {"unsealed page logs",
       R"({"error_summary":"Desktop native exit reached an unsealed source log queue"})",
       {},
       {},
       {},
       {R"(drain Desktop source logs: {"error_summary":"Desktop native exit reached an unsealed source log queue"})"}},
      {"retire failed",
       {},
       R"({"error_summary":"poisoned lock: another task failed inside"})",
       {},
       {R"({"error_summary":"poisoned lock: another task failed inside"})"},
       {}},
      {"core stopped, its logs did not close", {}, {}, stopped_logs_failed, {}, {"native log shutdown: log file closed late"}},
      {"core stopped, no log summary",
       {},
       {},
       R"({"error_code":"desktop_native_failed","error_summary":"close logs","result":{"core_resources_stopped":true,"log_error_summary":""}})",
       {},
       {"native log shutdown: close logs"}},
      {"core resources failed",
       {},
       {},
       R"({"error_code":"desktop_native_failed","error_summary":"peer close failed","result":{"core_resources_stopped":false}})",
       {"peer close failed"},
       {}},
      {"stopped flag not a boolean",
       {},
       {},
       R"({"error_code":"desktop_native_failed","error_summary":"x","result":{"core_resources_stopped":"true"}})",
       {"x"},
       {}},
      {"no summary: the reply itself",
       {},
       {},
       R"({"result":{"core_resources_stopped":false}, "error_code":"desktop_native_failed"})",
       {R"({"error_code":"desktop_native_failed","result":{"core_resources_stopped":false}})"},
       {}},
      {"the plugin's own failure",
       {},
       {},
       R"({"error_summary":"Desktop native host returned no allocation"})",
       {"Desktop native host returned no allocation"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExit fake;
    fake.seal_error = c.seal_error;
    fake.retire_error = c.retire_error;
    if (c.shutdown_error) fake.replies["shutdown"] = std::unexpected(*c.shutdown_error);
    // No deadline is fixed, so the core's budget is 0; the check on the command below stops short
    // of the number.
    Lifecycle lifecycle(fake.steps());
    ShutdownReport report = drain_native_host(lifecycle, std::nullopt);
    // In the row without a summary the expected text has its members in another order and no
    // space, because the reply is rewritten in compact form rather than quoted.
    EXPECT_EQ(report.errors, c.errors);
    EXPECT_EQ(report.log_errors, c.log_errors);
    // One call in every row: a failed seal or retire must not keep the core from being stopped.
    // The assertion also protects the index below.
    ASSERT_EQ(fake.Calls().size(), 1u);
    EXPECT_TRUE(fake.Calls()[0].starts_with(R"({"operation":"shutdown","shutdown_budget_ms":)")) << fake.Calls()[0];
  }
}

TEST(DrainNativeHost, StopsTheCoreWithTheTimeLeftLessAMargin) {
  FakeExit fake;
  bool cancelled = false;
  LifecycleSteps steps = fake.steps();
  // Captures a local by reference, which works because drain_native_host runs on this thread.
  steps.cancel_service_bootstrap = [&] { cancelled = true; };
  Lifecycle lifecycle(std::move(steps), 2s);
  // Starts the 2 s allowance; without it the budget would be 0 and the lower bound would fail.
  lifecycle.fix_deadline();
  drain_native_host(lifecycle, std::nullopt);
  EXPECT_TRUE(cancelled);
  ASSERT_EQ(fake.Calls().size(), 1u);
  Result<json::Document> doc = json::Document::Parse(fake.Calls()[0]);
  ASSERT_TRUE(doc);
  uint64_t budget = std::stoull(std::string(doc->root().Find("shutdown_budget_ms")->number_text()));
  // 2000 - 100 = 1900 is the most the core can get. The lower bound of 1500 tolerates 400 ms of
  // delay on a slow machine.
  EXPECT_LE(budget, 1900u);
  EXPECT_GE(budget, 1500u);
}

TEST(FinishShutdown, ACleanReportExitsZeroWithoutAnEmergencyRecord) {
  FakeExit fake;
  Lifecycle lifecycle(fake.steps());
  EXPECT_EQ(finish_shutdown(lifecycle, {}), 0u);
  EXPECT_EQ(lifecycle.phase(), LifecyclePhase::Finished);
  EXPECT_EQ(lifecycle.exit_code(), 0u);
  EXPECT_TRUE(fake.Emergencies().empty());
  // No deadline was fixed, so nothing is left for the flush.
  EXPECT_EQ(fake.Calls(), std::vector<std::string>{R"({"operation":"emergency_flush","shutdown_budget_ms":0})"});
}

// Either list, or the flush itself, is enough for exit code 1.
TEST(FinishShutdown, AnyTextMakesTheCodeOne) {
  struct Case {
    const char* name;
    ShutdownReport report;
    std::optional<std::string> flush_error;
    std::vector<std::string> emergencies;
  } cases[] = {
      {"an error", {{"core stop failed"}, {}}, {}, {"core stop failed"}},
      {"a log error only", {{}, {"drain Desktop source logs: {}"}}, {}, {"drain Desktop source logs: {}"}},
      // The flush's own failure comes after the record and is not in it.
      {"the flush failed", {}, R"({"error_summary":"sink"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExit fake;
    // Only the flush is scripted to fail, so an empty report turns into a failure inside
    // finish_shutdown.
    if (c.flush_error) fake.replies["emergency_flush"] = std::unexpected(*c.flush_error);
    Lifecycle lifecycle(fake.steps());
    EXPECT_EQ(finish_shutdown(lifecycle, c.report), 1u);
    EXPECT_EQ(lifecycle.exit_code(), 1u);
    EXPECT_EQ(fake.Emergencies(), c.emergencies);
  }
}

// Plays the case where the exit event and the waiter thread both finish the same lifecycle.
TEST(FinishShutdown, OnlyTheFirstFinishStoresTheCodeAndFinishesTheUpdater) {
  FakeExit fake;
  int updater_shutdowns = 0;
  LifecycleSteps steps = fake.steps();
  steps.shutdown_updates = [&](Clock::time_point) -> std::optional<std::string> {
    ++updater_shutdowns;
    return std::nullopt;
  };
  Lifecycle lifecycle(std::move(steps));
  EXPECT_EQ(finish_shutdown(lifecycle, {}), 0u);
  // A late second finish still records and flushes, but the code stays.
  EXPECT_EQ(finish_shutdown(lifecycle, {{"Desktop shutdown not acknowledged before its deadline"}, {}}), 0u);
  // The second report holds an error, yet the code stored by the first finish remains 0.
  EXPECT_EQ(lifecycle.exit_code(), 0u);
  EXPECT_EQ(updater_shutdowns, 1);
  EXPECT_EQ(fake.Emergencies(), std::vector<std::string>{"Desktop shutdown not acknowledged before its deadline"});
  // Two flushes, one for each finish, against a single updater shutdown.
  EXPECT_EQ(fake.Calls().size(), 2u);
}

// Follows one log error through two updater failures, each recorded with the summary of what came
// before it.
TEST(FinishShutdown, UpdaterFailuresCarryTheResourceSummaryAsItStood) {
  FakeExit fake;
  std::optional<std::pair<bool, std::string>> receipt;
  LifecycleSteps steps = fake.steps();
  // The quotes show where escaping applies: they stay bare in the failure's own text and are
  // escaped once that text is part of a later summary.
  steps.shutdown_updates = [](Clock::time_point) -> std::optional<std::string> { return "lock \"held\""; };
  steps.send_update_exit_receipt = [&](bool success, const std::string& summary,
                                       Clock::time_point) -> std::optional<std::string> {
    receipt.emplace(success, summary);
    return "pipe closed";
  };
  Lifecycle lifecycle(std::move(steps));
  EXPECT_EQ(finish_shutdown(lifecycle, {{}, {"tab\there\x01"}}), 1u);
  ASSERT_TRUE(receipt);
  // The log error alone would have left this true; the failed updater shutdown was added to errors
  // before the receipt was sent.
  EXPECT_FALSE(receipt->first);
  // The updater failure leads although it came later, since errors are joined before log errors.
  // The receipt gets the raw text, with a real tab and control byte.
  EXPECT_EQ(receipt->second, "Desktop update shutdown: lock \"held\"; tab\there\x01");
  std::vector<std::string> want = {
      "tab\there\x01",
      R"(Desktop update shutdown: lock "held"; resource summary: Some("tab\there\u{1}"))",
      R"(Desktop update exit receipt: pipe closed; resource summary: Some("Desktop update shutdown: lock \"held\"; tab\there\u{1}"))",
  };
  EXPECT_EQ(fake.Emergencies(), want);
}

TEST(FinishShutdown, AReceiptAfterACleanShutdownReportsSuccess) {
  FakeExit fake;
  std::optional<std::pair<bool, std::string>> receipt;
  LifecycleSteps steps = fake.steps();
  steps.shutdown_updates = [](Clock::time_point) -> std::optional<std::string> { return "gone"; };
  steps.send_update_exit_receipt = [&](bool success, const std::string& summary,
                                       Clock::time_point) -> std::optional<std::string> {
    receipt.emplace(success, summary);
    return std::nullopt;
  };
  Lifecycle lifecycle(std::move(steps));
  finish_shutdown(lifecycle, {});
  // The summary is None because nothing had failed before the updater.
  EXPECT_EQ(fake.Emergencies(), std::vector<std::string>{"Desktop update shutdown: gone; resource summary: None"});
  ASSERT_TRUE(receipt);
  // The failed updater shutdown alone makes the receipt unsuccessful, even after an empty report.
  EXPECT_EQ(*receipt, std::make_pair(false, std::string("Desktop update shutdown: gone")));

  // Log failures alone leave the receipt successful.
  FakeExit quiet;
  // A new double and lifecycle are needed, since a finished lifecycle skips the updater steps;
  // receipt is shared and simply overwritten.
  LifecycleSteps quiet_steps = quiet.steps();
  quiet_steps.send_update_exit_receipt = [&](bool success, const std::string& summary,
                                       Clock::time_point) -> std::optional<std::string> {
    receipt.emplace(success, summary);
    return std::nullopt;
  };
  Lifecycle second(std::move(quiet_steps));
  // The two results part here: the process exits with 1 while the receipt says true and carries
  // the log text.
  EXPECT_EQ(finish_shutdown(second, {{}, {"drain"}}), 1u);
  EXPECT_EQ(*receipt, std::make_pair(true, std::string("drain")));
}

// Covers both reasons for a missing report: the timeout passes first, or the worker ends first.
TEST(ShutdownWorker, ASilentWorkerIsReportedAtTheTimeout) {
  struct Case {
    const char* name;
    bool worker_throws;
    Clock::duration timeout;
    std::string error;
  } cases[] = {
      {"still working", false, 50ms, "Desktop shutdown not acknowledged: timed out waiting on channel"},
      {"ended without a report", true, 5s,
       "Desktop shutdown not acknowledged: channel is empty and sending half is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeExit>();
    // Ten times the first row's 50 ms timeout, so that wait must expire. The throwing row never
    // reaches this pause, because retiring the document comes before the core call.
    fake->pauses["shutdown"] = 500ms;
    LifecycleSteps steps = fake->steps();
    if (c.worker_throws) steps.retire_document = []() -> std::optional<std::string> { throw std::runtime_error("x"); };
    auto lifecycle = std::make_shared<Lifecycle>(std::move(steps));
    auto receiver = spawn_shutdown_worker(lifecycle, std::nullopt);
    ASSERT_TRUE(receiver);
    const Clock::time_point start = Clock::now();
    ShutdownReport report = await_shutdown_worker(*receiver, c.timeout);
    // Well under the 5 s allowed to the throwing row, which shows that the closed channel wakes
    // the waiter early.
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(report.errors, std::vector<std::string>{c.error});
    // Let a paused worker finish before its fake goes away.
    std::this_thread::sleep_for(c.worker_throws ? 0ms : 600ms);
  }
}

TEST(ShutdownWorker, DeliversItsReport) {
  // A local double is enough here: the worker sends its report after its last use of the steps,
  // and the test waits for that report.
  FakeExit fake;
  fake.replies["shutdown"] = std::unexpected(std::string(R"({"error_summary":"stop failed"})"));
  auto lifecycle = std::make_shared<Lifecycle>(fake.steps());
  auto receiver = spawn_shutdown_worker(lifecycle, std::nullopt);
  ASSERT_TRUE(receiver);
  // The 5 s is only an upper limit; the wait ends as soon as the report is sent.
  ShutdownReport report = await_shutdown_worker(*receiver, 5s);
  EXPECT_EQ(report.errors, std::vector<std::string>{"stop failed"});
}

}  // namespace
}  // namespace brindlex::shell
