/*
 * Checks the notifier's promises with real delivery threads: order, one delivery at a time,
 * draining on close, and handler lookup at delivery time. A recorder that holds its first delivery
 * until released lets the tests build up a queue and observe it at a known point. Waits for
 * expected deliveries are bounded at ten seconds, so a lost item fails a test instead of hanging
 * it.
 */
#include "core/ice/agent_handlers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace brindlex::ice {
namespace {

using std::chrono::seconds;

// Records delivered states; the first delivery waits until released, so
// everything else queues up behind it.
struct SlowRecorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ConnectionState> seen;
  bool released = false;
  bool concurrent = false;
  int inside = 0;

  void Deliver(ConnectionState s) {
    std::unique_lock lock(mu);
    // The wait below gives up the mutex, so an overlapping delivery could enter here and would
    // find inside at 2.
    if (++inside > 1) concurrent = true;
    cv.wait_for(lock, seconds(10), [&] { return released; });
    seen.push_back(s);
    --inside;
    cv.notify_all();
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // Returns the count actually reached, which is below n if the wait timed out.
  size_t WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, seconds(10), [&] { return seen.size() >= n; });
    return seen.size();
  }
};

TEST(HandlerNotifierTest, SlowHandlerGetsEveryItemInOrderOneAtATime) {
  auto slots = std::make_shared<HandlerSlots>();
  SlowRecorder rec;
  slots->SetConnectionState([&](ConnectionState s) { rec.Deliver(s); });
  // The recorder's address serves only as an owner tag.
  handlerNotifier notifier(slots, &rec);
  const std::vector<ConnectionState> states = {ConnectionState::kChecking, ConnectionState::kConnected,
                                               ConnectionState::kDisconnected, ConnectionState::kConnected,
                                               ConnectionState::kConnected, ConnectionState::kClosed};
  for (ConnectionState s : states) notifier.EnqueueConnectionState(s);
  rec.Release();
  ASSERT_EQ(rec.WaitFor(states.size()), states.size());
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.seen, states);  // repeats kept: nothing coalesced
  EXPECT_FALSE(rec.concurrent);
}

TEST(HandlerNotifierTest, GracefulCloseDrainsPlainCloseDoesNotWaitLaterItemsDropped) {
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "graceful" : "plain");
    auto slots = std::make_shared<HandlerSlots>();
    SlowRecorder rec;
    slots->SetConnectionState([&](ConnectionState s) { rec.Deliver(s); });
    auto notifier = std::make_unique<handlerNotifier>(slots, &rec);
    // The first item blocks in the handler, so all three are still undelivered when Close is
    // called.
    for (int i = 0; i < 3; ++i) notifier->EnqueueConnectionState(ConnectionState::kChecking);
    auto closing = std::async(std::launch::async, [&] { notifier->Close(graceful); });
    if (graceful) {
      // Still blocked after 50 ms: a graceful Close cannot return while the handler is held.
      ASSERT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
      rec.Release();
      ASSERT_EQ(closing.wait_for(seconds(10)), std::future_status::ready);
      std::lock_guard lock(rec.mu);
      EXPECT_EQ(rec.seen.size(), 3u);  // all delivered by the time Close returned
    } else {
      // Close returns here although the recorder has not been released.
      ASSERT_EQ(closing.wait_for(seconds(10)), std::future_status::ready);
      notifier->EnqueueConnectionState(ConnectionState::kFailed);  // after Close: dropped
      notifier.reset();  // the delivery task owns what it uses
      rec.Release();
      // All three items queued before Close arrive even though the notifier object is gone.
      ASSERT_EQ(rec.WaitFor(3), 3u);
    }
    // Nothing offered after Close arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Later deliveries would write to seen under this mutex, so the count needs it too.
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(std::count(rec.seen.begin(), rec.seen.end(), ConnectionState::kFailed), 0);
  }
}

TEST(HandlerNotifierTest, CandidateBarriersAndHandlerReplacement) {
  auto slots = std::make_shared<HandlerSlots>();
  handlerNotifier notifier(slots, nullptr);
  std::promise<void> first_done;
  std::vector<std::string> log;
  // No handler yet: the candidate is consumed.
  notifier.EnqueueCandidate(nullptr);
  // Once this barrier has run, the candidate before it has been consumed, so the handler stored
  // next cannot receive it.
  notifier.EnqueueCandidateBarrier([&] { first_done.set_value(); });
  ASSERT_EQ(first_done.get_future().wait_for(seconds(10)), std::future_status::ready);
  slots->SetCandidate([&](const std::shared_ptr<Candidate>& c) { log.push_back(c ? "candidate" : "end"); });
  std::promise<void> second_done;
  notifier.EnqueueCandidate(nullptr);
  // Runs on the delivery side after the candidate handler, so log needs no lock; the promise then
  // orders these writes before the test reads them.
  notifier.EnqueueCandidateBarrier([&] {
    log.push_back("barrier");
    second_done.set_value();
  });
  ASSERT_EQ(second_done.get_future().wait_for(seconds(10)), std::future_status::ready);
  // A single "end" shows that the first null candidate was not kept for the later handler.
  EXPECT_EQ(log, (std::vector<std::string>{"end", "barrier"}));
}

}  // namespace
}  // namespace brindlex::ice
