/*
 * Drives the document state through its begin, retire and log-seal paths with a fake core, and
 * decides by hand when each begin task runs. Holding the tasks back makes orders such as "second
 * task before the first" repeatable without timing. Queries and drains that block run on threads
 * of their own, while the test thread makes the change that should release them. Expected errors
 * are compared as whole JSON texts, so key order and spacing count. The table test builds its own
 * objects for each row, and the others share the fixture.
 */
#include "plugins/native_platform/plugin/document_state.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugins/native_platform/plugin/plugin_test_support.h"

namespace brindlex::native_platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeCore;

constexpr char kSuperseded[] = R"({"error_code":"desktop_document_superseded","error_summary":"Desktop document superseded"})";
constexpr char kHostStopped[] = R"({"error_code":"desktop_host_stopped","error_summary":"Desktop native host is closing"})";
constexpr char kPoisoned[] = R"({"error_summary":"poisoned lock: another task failed inside"})";
constexpr char kCoreFailure[] = R"({"error_code":"desktop_native_failed","error_summary":"close failed"})";

// Begin tasks wait here until the test runs them, in any order.
class HeldTasks {
 public:
  // Only stores the task, so `begin_document` returns with the document still not ready until the
  // test calls Run.
  void Spawn(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }
  // A task keeps its slot after it has run, so indexes stay stable and `size` counts the tasks
  // ever spawned. The function is moved out, so each index can be run only once. It is called
  // after the lock is released, which lets other threads spawn tasks while it runs.
  void Run(size_t index) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      task = std::move(tasks_.at(index));
    }
    task();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;
};

class DocumentStateTest : public ::testing::Test {
 protected:
  // Allows three sends with a pause of zero, so retries take no time. The hooks capture `this` and
  // use the task list, the mutex and the epoch list. `documents_` is declared last, so it is built
  // after them and destroyed before them.
  DocumentStateTest()
      : core_(std::make_shared<FakeCore>()),
        bridge_(core_),
        documents_(bridge_, DocumentOptions{[this](std::function<void()> t) { tasks_.Spawn(std::move(t)); },
                                            [this](uint64_t e) {
                                              std::lock_guard lock(mu_);
                                              speech_retired_.push_back(e);
                                            },
                                            3, 0ms}) {}

  // Begins a document and runs its begin task at once.
  void BeginReady() {
    ASSERT_FALSE(documents_.begin_document());
    // The task just spawned is the last one. It runs on the calling thread, so its retries are
    // finished when this returns.
    tasks_.Run(tasks_.size() - 1);
  }

  // The future waits for its thread when it is destroyed. A test that never makes the document
  // ready or retires it would therefore hang at the end of its scope instead of failing.
  std::future<std::expected<uint64_t, std::string>> WaitEpoch() {
    return std::async(std::launch::async, [this] { return documents_.wait_document_epoch(); });
  }

  std::vector<uint64_t> speech_retired() {
    std::lock_guard lock(mu_);
    return speech_retired_;
  }

  // The exception leaves through the guard, which is what breaks the lock, and must still reach
  // the caller.
  void Poison() {
    EXPECT_THROW(documents_.run_locked_for_testing([] { throw std::runtime_error("inside"); }), std::runtime_error);
  }

  std::shared_ptr<FakeCore> core_;
  BridgeClient bridge_;
  HeldTasks tasks_;
  std::mutex mu_;
  std::vector<uint64_t> speech_retired_;
  Documents documents_;
};

TEST_F(DocumentStateTest, EpochQueryBeforeTheFirstLoadWaitsForItsBeginTask) {
  // Nothing has begun yet, so the query starts at epoch 0 with the document not ready. It must
  // answer 1, the epoch that is current when it wakes, not the one it started under.
  auto waiting = WaitEpoch();
  std::this_thread::sleep_for(20ms);  // lets the query reach its wait first
  ASSERT_FALSE(documents_.begin_document());
  EXPECT_EQ(core_->commands().size(), 0u) << "the begin task has not run yet";
  tasks_.Run(0);
  EXPECT_EQ(waiting.get(), 1u);
  EXPECT_EQ(core_->commands(), (std::vector<std::string>{R"({"document_epoch":1,"operation":"begin_document"})"}));
  EXPECT_EQ(speech_retired(), (std::vector<uint64_t>{1}));
}

TEST_F(DocumentStateTest, OutOfOrderBeginTasksLeaveTheNewestDocument) {
  // The first task fails every time; its answer must not reach the document.
  core_->set_handler([](const std::string& command) -> std::optional<std::string> {
    // The comma after the number makes this match epoch 1 alone and not 10 or 11. It relies on the
    // epoch being the first key of the command.
    if (command.find("\"document_epoch\":1,") != std::string::npos) return std::string(kCoreFailure);
    return std::string("{}");
  });
  auto waiting = WaitEpoch();
  ASSERT_FALSE(documents_.begin_document());
  ASSERT_FALSE(documents_.begin_document());
  // Runs the task of document 2 first, which releases the waiter with 2. The task of document 1
  // then calls the core once, finds that its epoch is no longer current and stops, so neither its
  // error is stored nor its send repeated.
  tasks_.Run(1);
  EXPECT_EQ(waiting.get(), 2u);
  tasks_.Run(0);
  EXPECT_EQ(documents_.wait_document_epoch(), 2u);
  EXPECT_EQ(documents_.require_document(2), std::nullopt);
  EXPECT_EQ(documents_.require_document(1), kSuperseded);
  EXPECT_EQ(core_->commands_with("\"document_epoch\":1,").size(), 1u) << "a stale epoch is not retried";
}

TEST_F(DocumentStateTest, FailedBeginIsRetriedWithTheSameEpoch) {
  // The first send sees 1 and fails, the second sees 0 and succeeds. Two identical commands are
  // expected, since a retry does not raise the epoch.
  int failures_left = 1;
  core_->set_handler([&failures_left](const std::string&) -> std::optional<std::string> {
    if (failures_left-- > 0) return std::string(kCoreFailure);
    return std::string("{}");
  });
  BeginReady();
  EXPECT_EQ(documents_.wait_document_epoch(), 1u);
  EXPECT_EQ(core_->commands(), (std::vector<std::string>(2, R"({"document_epoch":1,"operation":"begin_document"})")));
}

TEST_F(DocumentStateTest, BeginThatKeepsFailingBecomesTheDocumentsAnswer) {
  core_->set_handler([](const std::string&) { return std::string(kCoreFailure); });
  BeginReady();
  EXPECT_EQ(documents_.wait_document_epoch(), std::unexpected(std::string(kCoreFailure)));
  // Three sends match the fixture's limit. The failure is what the epoch query answers, but
  // `require_document` looks only at the epoch and retirement and still accepts 1.
  EXPECT_EQ(core_->commands().size(), 3u);
  EXPECT_EQ(documents_.require_document(1), std::nullopt) << "the document itself stays current";
  // The next document starts clean.
  core_->set_handler(nullptr);
  // The new begin clears the stored failure, so the query answers 2 and not the old error.
  BeginReady();
  EXPECT_EQ(documents_.wait_document_epoch(), 2u);
}

TEST_F(DocumentStateTest, RetireWakesAWaitingEpochQueryAndFreezesTheDocument) {
  ASSERT_FALSE(documents_.begin_document());
  auto waiting = WaitEpoch();
  std::this_thread::sleep_for(20ms);  // lets the query reach its wait first
  EXPECT_EQ(documents_.retire_document(), std::nullopt);
  EXPECT_EQ(waiting.get(), std::unexpected(std::string(kHostStopped)));
  // Even the epoch that was current is refused, because retirement fails the check whatever the
  // number.
  for (uint64_t epoch : {0, 1, 2}) EXPECT_EQ(documents_.require_document(epoch), kSuperseded) << epoch;
  EXPECT_EQ(documents_.current_document(1), false);

  // The begin task that was in flight, and any later begin, change nothing.
  tasks_.Run(0);
  // Succeeds but spawns nothing, so the task count stays at 1 and the stored answer remains host
  // stopped.
  ASSERT_FALSE(documents_.begin_document());
  EXPECT_EQ(tasks_.size(), 1u);
  EXPECT_EQ(documents_.wait_document_epoch(), std::unexpected(std::string(kHostStopped)));
  EXPECT_EQ(documents_.retire_document(), std::nullopt);
  // The 1 comes from the only real begin, and each of the two retirements adds the highest epoch.
  // The ignored begin adds nothing.
  EXPECT_EQ(speech_retired(), (std::vector<uint64_t>{1, UINT64_MAX, UINT64_MAX}));
}

TEST_F(DocumentStateTest, IdleStatePassesOnlyEpochZero) {
  // The epoch starts at 0, so a check for 0 passes before any document has begun.
  EXPECT_EQ(documents_.require_document(0), std::nullopt);
  EXPECT_EQ(documents_.require_document(1), kSuperseded);
}

TEST_F(DocumentStateTest, BrokenLockIsReportedByEveryOperation) {
  BeginReady();
  auto waiting = WaitEpoch();
  // Collected before the lock is broken, which shows that the query worked until then and leaves
  // no thread waiting.
  EXPECT_EQ(waiting.get(), 1u);
  Poison();
  EXPECT_EQ(documents_.current_document(1), std::unexpected(std::string(kPoisoned)));
  EXPECT_EQ(documents_.require_document(1), kPoisoned);
  EXPECT_EQ(documents_.wait_document_epoch(), std::unexpected(std::string(kPoisoned)));
  EXPECT_EQ(documents_.retire_document(), kPoisoned);
  EXPECT_EQ(documents_.attach_logs(1), kPoisoned);
  EXPECT_EQ(documents_.seal_logs(1, std::nullopt), kPoisoned);
  EXPECT_EQ(documents_.require_log_seal(), kPoisoned);
  // The lock is checked before the stop callback is used, so the error comes back without an event
  // or a wait.
  EXPECT_EQ(documents_.drain_source_logs([] { return Error(); }, 0s), kPoisoned);
  Error begun = documents_.begin_document();
  EXPECT_EQ(begun.text(), "Desktop document lock");
  EXPECT_EQ(tasks_.size(), 1u) << "a broken lock starts no begin task";
  // Only the first begin reached the dictation hook; the failed retirement and the failed begin
  // both return before calling it.
  EXPECT_EQ(speech_retired(), (std::vector<uint64_t>{1}));
}

constexpr char kUnacknowledged[] =
    R"({"error_summary":"Desktop source log drain was not acknowledged before its deadline"})";
constexpr char kUnsealed[] = R"({"error_summary":"Desktop native exit reached an unsealed source log queue"})";

TEST_F(DocumentStateTest, DrainAndSealCheckFollowTheLogFlags) {
  struct Case {
    const char* name;
    std::function<void(Documents&)> arrange;
    std::function<Error()> send_stop;
    bool event_sent;
    std::optional<std::string> drained;
    std::optional<std::string> checked;
  };
  auto sent_ok = [] { return Error(); };
  // Each row gives the drain's answer and then the answer of the check that does not wait, since
  // the two can differ. An unattached queue with a stored seal error passes the drain but fails
  // the check. A stop event that cannot be sent gives its own error from the drain, while the
  // check reports the queue as unsealed.
  const Case cases[] = {
      {"not attached", [](Documents&) {}, sent_ok, false, std::nullopt, std::nullopt},
      {"not attached, sealed with an error",
       [](Documents& d) { ASSERT_EQ(d.seal_logs(1, kCoreFailure), std::nullopt); }, sent_ok, false, std::nullopt,
       kCoreFailure},
      {"attached, budget zero, unsealed", [](Documents& d) { ASSERT_EQ(d.attach_logs(1), std::nullopt); }, sent_ok,
       true, kUnacknowledged, kUnsealed},
      {"attached, budget zero, already sealed",
       [](Documents& d) {
         ASSERT_EQ(d.attach_logs(1), std::nullopt);
         ASSERT_EQ(d.seal_logs(1, std::nullopt), std::nullopt);
       },
       sent_ok, true, std::nullopt, std::nullopt},
      {"attached, sealed by a failing core call",
       [](Documents& d) {
         ASSERT_EQ(d.attach_logs(1), std::nullopt);
         ASSERT_EQ(d.seal_logs(1, kCoreFailure), std::nullopt);
       },
       sent_ok, true, kCoreFailure, kCoreFailure},
      {"attached, sealed for an older document only",
       [](Documents& d) {
         // Moves the epoch to 2. The seal for 1 then returns success but stores nothing, so the
         // attached queue of document 2 still counts as unsealed.
         ASSERT_FALSE(d.begin_document());
         ASSERT_EQ(d.attach_logs(2), std::nullopt);
         ASSERT_EQ(d.seal_logs(1, std::nullopt), std::nullopt);
       },
       sent_ok, true, kUnacknowledged, kUnsealed},
      {"stop event cannot be sent", [](Documents& d) { ASSERT_EQ(d.attach_logs(1), std::nullopt); },
       [] { return NewError("no web view"); }, true, R"({"error_summary":"no web view"})", kUnsealed},
      {"flags of the previous document are cleared",
       [](Documents& d) {
         ASSERT_EQ(d.attach_logs(1), std::nullopt);
         ASSERT_EQ(d.seal_logs(1, kCoreFailure), std::nullopt);
         // Beginning document 2 drops the attachment and the seal error together, so the drain
         // sends no event and the check finds nothing.
         ASSERT_FALSE(d.begin_document());
       },
       sent_ok, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = std::make_shared<FakeCore>();
    BridgeClient bridge(core);
    // The begin task is thrown away, so the document never becomes ready. That does not matter
    // here, because the log operations do not look at readiness. The null hook is allowed, as it
    // is tested before use.
    Documents documents(bridge, DocumentOptions{[](std::function<void()>) {}, nullptr, 3, 0ms});
    ASSERT_FALSE(documents.begin_document());
    c.arrange(documents);
    int events = 0;
    // A budget of zero means that the drain never sleeps: it either finds the seal or reports the
    // deadline at once.
    EXPECT_EQ(documents.drain_source_logs(
                  [&] {
                    ++events;
                    return c.send_stop();
                  },
                  0s),
              c.drained);
    EXPECT_EQ(events, c.event_sent ? 1 : 0);
    EXPECT_EQ(documents.require_log_seal(), c.checked);
  }
}

// Runs the drain on its own thread; the promise is kept once the stop event
// has gone out.
std::future<std::optional<std::string>> StartDrain(Documents& documents, std::promise<void>& event_sent) {
  // The thread uses both arguments by reference, so they must outlive the returned future. The
  // long budget is there only to end a drain that is not released; the tests expect an answer well
  // before it.
  return std::async(std::launch::async, [&documents, &event_sent] {
    return documents.drain_source_logs(
        [&event_sent] {
          event_sent.set_value();
          return Error();
        },
        60s);
  });
}

TEST_F(DocumentStateTest, SealDuringTheDrainEndsIt) {
  BeginReady();
  ASSERT_EQ(documents_.attach_logs(1), std::nullopt);
  std::promise<void> event_sent;
  auto drained = StartDrain(documents_, event_sent);
  // Once the event is out, the drain has seen the attachment and noted epoch 1. The seal may land
  // before or during its wait, and either way the drain finds the flag set.
  event_sent.get_future().wait();
  ASSERT_EQ(documents_.seal_logs(1, std::nullopt), std::nullopt);
  EXPECT_EQ(drained.get(), std::nullopt);
}

TEST_F(DocumentStateTest, NewDocumentDuringTheDrainEndsItAtTheNextWakeUp) {
  BeginReady();
  ASSERT_EQ(documents_.attach_logs(1), std::nullopt);
  std::promise<void> event_sent;
  auto drained = StartDrain(documents_, event_sent);
  event_sent.get_future().wait();
  ASSERT_FALSE(documents_.begin_document());
  // Beginning wakes nobody; the new document's begin task does.
  tasks_.Run(1);
  EXPECT_EQ(drained.get(), R"({"error_summary":"Desktop log document changed during exit"})");
}

TEST_F(DocumentStateTest, AttachingNeedsTheCurrentLiveDocument) {
  BeginReady();
  BeginReady();
  const std::string stale = R"({"error_summary":"Desktop log document superseded"})";
  EXPECT_EQ(documents_.attach_logs(1), stale);
  EXPECT_EQ(documents_.attach_logs(2), std::nullopt);
  // Attaching twice is accepted, because it only sets the same flag again.
  EXPECT_EQ(documents_.attach_logs(2), std::nullopt);
  ASSERT_EQ(documents_.retire_document(), std::nullopt);
  EXPECT_EQ(documents_.attach_logs(2), stale);
  // A seal still lands after retirement: the drain runs before it but may
  // finish late.
  EXPECT_EQ(documents_.seal_logs(2, std::nullopt), std::nullopt);
  // The queue attached before retirement is still attached, so this passes only because the late
  // seal was stored.
  EXPECT_EQ(documents_.require_log_seal(), std::nullopt);
}

}  // namespace
}  // namespace brindlex::native_platform
