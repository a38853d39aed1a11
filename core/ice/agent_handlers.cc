/*
 * Keeps the agent's handlers and delivers notifications to them from a worker pool. Enqueueing
 * appends an item and starts a drain task only when none is running; that task pops items one by
 * one, looks up the handler stored at that moment and calls it without holding a lock. The task
 * holds its own reference to the queue state, so closing or destroying a notifier does not cut off
 * what is already queued.
 */
#include "core/ice/agent_handlers.h"

#include "core/base/worker_pool.h"

namespace brindlex::ice {
namespace {

thread_local const void* delivering_owner = nullptr;

WorkerPool& DeliveryPool() {
  // Never deleted, so a delivery still running at process exit does not meet a destroyed pool.
  static auto* pool = new WorkerPool("ice.notify", std::chrono::milliseconds(2000));
  return *pool;
}

}  // namespace

void HandlerSlots::SetConnectionState(ConnectionStateHandler h) {
  // An empty function is stored as null, so delivery has a single check for "no handler".
  auto p = h ? std::make_shared<const ConnectionStateHandler>(std::move(h)) : nullptr;
  std::lock_guard lock(mu_);
  connection_state_ = std::move(p);
}

void HandlerSlots::SetSelectedCandidatePair(SelectedCandidatePairHandler h) {
  auto p = h ? std::make_shared<const SelectedCandidatePairHandler>(std::move(h)) : nullptr;
  std::lock_guard lock(mu_);
  selected_pair_ = std::move(p);
}

void HandlerSlots::SetCandidate(CandidateHandler h) {
  auto p = h ? std::make_shared<const CandidateHandler>(std::move(h)) : nullptr;
  std::lock_guard lock(mu_);
  candidate_ = std::move(p);
}

bool HandlerSlots::HasCandidateHandler() const {
  std::lock_guard lock(mu_);
  return candidate_ != nullptr;
}

void HandlerSlots::onConnectionStateChange(ConnectionState s) const {
  // The copied pointer keeps the handler alive if it is replaced during the call, and calling it
  // unlocked lets a handler store a new one without deadlock.
  std::shared_ptr<const ConnectionStateHandler> h;
  {
    std::lock_guard lock(mu_);
    h = connection_state_;
  }
  if (h) (*h)(s);
}

void HandlerSlots::onSelectedCandidatePairChange(const std::shared_ptr<Candidate>& local,
                                                 const std::shared_ptr<Candidate>& remote) const {
  std::shared_ptr<const SelectedCandidatePairHandler> h;
  {
    std::lock_guard lock(mu_);
    h = selected_pair_;
  }
  if (h) (*h)(local, remote);
}

void HandlerSlots::onCandidate(const std::shared_ptr<Candidate>& c) const {
  std::shared_ptr<const CandidateHandler> h;
  {
    std::lock_guard lock(mu_);
    h = candidate_;
  }
  if (h) (*h)(c);
}

struct handlerNotifier::State {
  std::shared_ptr<HandlerSlots> slots;
  const void* owner = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> queue;  // guarded by mu
  bool running = false;    // guarded by mu: a delivery task runs
  bool done = false;       // guarded by mu

  void Deliver(const Item& item) const {
    if (auto* s = std::get_if<ConnectionState>(&item)) {
      slots->onConnectionStateChange(*s);
    } else if (auto* c = std::get_if<candidateNotification>(&item)) {
      // A barrier runs in place of the candidate handler, once everything queued before it has
      // been delivered.
      if (c->barrier) {
        c->barrier();
      } else {
        slots->onCandidate(c->candidate);
      }
    } else if (auto* p = std::get_if<std::shared_ptr<CandidatePair>>(&item)) {
      if (*p) slots->onSelectedCandidatePairChange((*p)->Local, (*p)->Remote);
    }
  }

  static void Run(const std::shared_ptr<State>& self) {
    const void* outer = delivering_owner;
    delivering_owner = self->owner;
    for (;;) {
      Item item;
      {
        std::lock_guard lock(self->mu);
        // Testing for empty and clearing running under one lock leaves no gap: an Enqueue either
        // lands before the test or sees running false and starts a new task.
        if (self->queue.empty()) {
          self->running = false;
          self->cv.notify_all();
          break;
        }
        item = std::move(self->queue.front());
        self->queue.pop_front();
      }
      self->Deliver(item);
    }
    // Pool threads may be reused, so the tag must not outlast this drain.
    delivering_owner = outer;
  }
};

handlerNotifier::handlerNotifier(std::shared_ptr<HandlerSlots> slots, const void* owner)
    : state_(std::make_shared<State>()) {
  state_->slots = std::move(slots);
  state_->owner = owner;
}

handlerNotifier::~handlerNotifier() { Close(false); }

bool handlerNotifier::DeliveringFor(const void* owner) { return owner != nullptr && delivering_owner == owner; }

void handlerNotifier::Enqueue(Item item) {
  bool start = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return;
    state_->queue.push_back(std::move(item));
    if (!state_->running) {
      // Set here, not in the task, so three quick calls start one task even if it has not begun
      // yet.
      state_->running = true;
      start = true;
    }
  }
  if (start) DeliveryPool().Run([state = state_] { State::Run(state); });
}

void handlerNotifier::EnqueueConnectionState(ConnectionState s) { Enqueue(s); }
void handlerNotifier::EnqueueCandidate(std::shared_ptr<Candidate> c) {
  Enqueue(candidateNotification{std::move(c), nullptr});
}
void handlerNotifier::EnqueueCandidateBarrier(std::function<void()> barrier) {
  Enqueue(candidateNotification{nullptr, std::move(barrier)});
}
void handlerNotifier::EnqueueSelectedCandidatePair(std::shared_ptr<CandidatePair> pair) { Enqueue(std::move(pair)); }

void handlerNotifier::Close(bool graceful) {
  std::unique_lock lock(state_->mu);
  state_->done = true;
  // Must not be reached from a handler of this notifier: running stays true until that handler
  // returns.
  if (graceful) state_->cv.wait(lock, [this] { return !state_->running; });
}

}  // namespace brindlex::ice
