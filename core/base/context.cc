/*
 * Implements a tree of contexts that end by cancellation or deadline, and runs callbacks after
 * they end. A context points to a shared State, which holds the outcome, its children and its
 * pending callbacks; values live apart, in an immutable linked list. Finish records the first
 * outcome under the lock, then wakes waiters, ends the children and queues the callbacks with the
 * lock released. Callbacks run on one notifier thread, fed by a ready queue and a timer map.
 * Deadlines are mostly noticed lazily, when somebody asks, and a timer is set only once a callback
 * is registered.
 */
#include "core/base/context.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/thread.h"

namespace brindlex {

namespace context_internal {

using Clock = std::chrono::steady_clock;

class Notifier;

// Must be owned by a shared_ptr, since AfterFinish and AddCallback hand the notifier
// shared_from_this(). Once done_ is set, the outcome never changes.
class State : public std::enable_shared_from_this<State> {
 public:
  State(std::weak_ptr<State> parent, std::optional<Clock::time_point> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}
  ~State();

  // Ends the context with err and cause unless it has ended already; children
  // end the same way.
  void Finish(const Error& err, const Error& cause);
  // Ends the context with ErrTimeout when its deadline has passed.
  void ExpireIfDue();

  bool Done();
  Error Err();
  Error Cause();
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  bool WaitUntil(Clock::time_point until);

  // Registers child to end with this context; false when this one has ended
  // already (the child must then end at once with Err() and Cause()).
  bool AddChild(uint64_t id, std::weak_ptr<State> child);
  void RemoveChild(uint64_t id);
  uint64_t id() const { return id_; }

  uint64_t AddCallback(std::function<void()> fn);
  bool StopCallback(uint64_t id);
  // Runs the registered callbacks one at a time; on the notifier thread only.
  void RunCallbacks();

 private:
  // Marks the context ended; the caller then calls AfterFinish outside mu_.
  bool FinishLocked(const Error& err, const Error& cause, std::vector<std::weak_ptr<State>>& children,
                    bool& has_callbacks);
  void AfterFinish(const Error& err, const Error& cause, std::vector<std::weak_ptr<State>>& children,
                   bool has_callbacks);
  bool DeadlinePassedLocked() const { return deadline_ && Clock::now() >= *deadline_; }

  static uint64_t NextId();

  const uint64_t id_ = NextId();
  const std::weak_ptr<State> parent_;
  const std::optional<Clock::time_point> deadline_;

  // mu_ guards every field below. Never held while taking the notifier's
  // lock, a parent's or child's lock, or while a callback runs.
  std::mutex mu_;
  std::condition_variable cv_;  // signalled when the context ends and when a callback returns
  bool done_ = false;
  Error err_;
  Error cause_;
  // Weak, so a parent does not keep its children alive; ~State removes the entry of a child that
  // dies first.
  std::map<uint64_t, std::weak_ptr<State>> children_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  // Id of the callback now running, or 0 for none; ids start at 1, so 0 is never a real one.
  uint64_t running_callback_ = 0;
  bool timer_scheduled_ = false;
};

// The one thread that runs AfterDone callbacks and ends contexts whose
// deadline passed while callbacks wait on them. Never destroyed.
class Notifier {
 public:
  static Notifier& Get() {
    // Allocated and never deleted, so the detached thread cannot outlive the object it works on
    // during program exit.
    static Notifier* notifier = new Notifier();
    return *notifier;
  }

  // Takes a strong reference, which keeps the State alive until its callbacks have run. A State
  // queued twice does no harm: the second run finds no callbacks left.
  void Ready(std::shared_ptr<State> state) {
    {
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(state));
    }
    cv_.notify_one();
  }

  void Schedule(Clock::time_point deadline, uint64_t id, std::weak_ptr<State> state) {
    {
      std::lock_guard lock(mu_);
      timers_.emplace(std::pair{deadline, id}, std::move(state));
    }
    cv_.notify_one();
  }

  void Unschedule(Clock::time_point deadline, uint64_t id) {
    std::lock_guard lock(mu_);
    timers_.erase(std::pair{deadline, id});
  }

  bool OnNotifierThread() const { return std::this_thread::get_id() == thread_id_; }

 private:
  Notifier() {
    // Started in the body, when the members are already constructed. thread_id_ is set only
    // afterwards, but callbacks can be queued only through Get(), which returns after the
    // constructor, so a callback sees the id in place.
    std::thread thread = StartNamedThread("base.context.notifier", [this] { Run(); });
    thread_id_ = thread.get_id();
    thread.detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!ready_.empty()) {
        std::shared_ptr<State> state = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        state->RunCallbacks();
        // Dropped before relocking: this may be the last reference, and ~State can call
        // Unschedule, which takes mu_ and would deadlock if it were held here.
        state.reset();
        lock.lock();
        // Starts over, because both queues may have changed while the lock was released.
        continue;
      }
      if (!timers_.empty() && timers_.begin()->first.first <= Clock::now()) {
        std::shared_ptr<State> state = timers_.begin()->second.lock();
        timers_.erase(timers_.begin());
        lock.unlock();
        if (state) state->ExpireIfDue();
        state.reset();
        lock.lock();
        continue;
      }
      if (timers_.empty()) {
        cv_.wait(lock);
      } else {
        // A copy: the wait releases mu_, and a State dying meanwhile erases
        // its timer (Unschedule), while wait_until reads its time point
        // again when it wakes.
        const Clock::time_point next = timers_.begin()->first.first;
        cv_.wait_until(lock, next);
      }
    }
  }

  std::thread::id thread_id_;
  // mu_ guards ready_ and timers_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<State>> ready_;
  // Ordered by deadline, with the id to separate equal ones: ids 4 and 7 with the same deadline
  // keep two entries, and 4 goes first. The pair also lets Unschedule erase exactly one entry.
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<State>> timers_;
};

uint64_t State::NextId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

State::~State() {
  if (auto parent = parent_.lock()) parent->RemoveChild(id_);
  if (timer_scheduled_) Notifier::Get().Unschedule(*deadline_, id_);
}

bool State::FinishLocked(const Error& err, const Error& cause, std::vector<std::weak_ptr<State>>& children,
                         bool& has_callbacks) {
  if (done_) return false;
  done_ = true;
  err_ = err;
  // Without a cause the error stands in for it, so an ended context reports a cause whenever it
  // has an error.
  cause_ = cause ? cause : err;
  // Taken out under the lock so that they can be finished without it; a finishing child calls
  // RemoveChild here, which locks mu_ again.
  for (auto& [id, child] : children_) children.push_back(std::move(child));
  children_.clear();
  has_callbacks = !callbacks_.empty();
  return true;
}

void State::AfterFinish(const Error& err, const Error& cause, std::vector<std::weak_ptr<State>>& children,
                        bool has_callbacks) {
  cv_.notify_all();
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->Finish(err, cause);
  }
  if (auto parent = parent_.lock()) parent->RemoveChild(id_);
  // Comes after the children have finished, so callbacks they queue in this pass stand ahead of
  // this context's own.
  if (has_callbacks) Notifier::Get().Ready(shared_from_this());
}

void State::Finish(const Error& err, const Error& cause) {
  std::vector<std::weak_ptr<State>> children;
  bool has_callbacks = false;
  Error final_cause;
  {
    std::lock_guard lock(mu_);
    if (!FinishLocked(err, cause, children, has_callbacks)) return;
    final_cause = cause_;
  }
  AfterFinish(err, final_cause, children, has_callbacks);
}

void State::ExpireIfDue() {
  std::vector<std::weak_ptr<State>> children;
  bool has_callbacks = false;
  {
    std::lock_guard lock(mu_);
    // The done_ check keeps an earlier cancellation from being replaced by a timeout.
    if (done_ || !DeadlinePassedLocked()) return;
    FinishLocked(ErrTimeout(), ErrTimeout(), children, has_callbacks);
  }
  AfterFinish(ErrTimeout(), ErrTimeout(), children, has_callbacks);
}

bool State::Done() {
  ExpireIfDue();
  std::lock_guard lock(mu_);
  return done_;
}

Error State::Err() {
  ExpireIfDue();
  std::lock_guard lock(mu_);
  return err_;
}

Error State::Cause() {
  ExpireIfDue();
  std::lock_guard lock(mu_);
  return cause_;
}

bool State::WaitUntil(Clock::time_point until) {
  {
    std::unique_lock lock(mu_);
    // Waking at the nearer time lets Done() below record the timeout. With until 10 s away and the
    // deadline 3 s away, the wait ends at 3 s and the result is true; with the two swapped it ends
    // at 3 s with false.
    const Clock::time_point wake = deadline_ ? std::min(until, *deadline_) : until;
    cv_.wait_until(lock, wake, [this] { return done_; });
    if (done_) return true;
  }
  return Done();
}

bool State::AddChild(uint64_t id, std::weak_ptr<State> child) {
  ExpireIfDue();
  std::lock_guard lock(mu_);
  // Checked under the same lock that FinishLocked needs, so a child is either collected by the
  // ending parent or refused here, never lost in between.
  if (done_) return false;
  children_.emplace(id, std::move(child));
  return true;
}

void State::RemoveChild(uint64_t id) {
  std::lock_guard lock(mu_);
  children_.erase(id);
}

uint64_t State::AddCallback(std::function<void()> fn) {
  ExpireIfDue();
  const uint64_t id = NextId();
  bool ready = false;
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    callbacks_.emplace(id, std::move(fn));
    // On an ended context the callback still goes through the notifier instead of running in the
    // caller.
    ready = done_;
    // One timer serves all callbacks of this context, so only the first registration asks for it.
    if (!done_ && deadline_ && !timer_scheduled_) {
      timer_scheduled_ = true;
      schedule = true;
    }
  }
  if (ready) Notifier::Get().Ready(shared_from_this());
  if (schedule) Notifier::Get().Schedule(*deadline_, id_, weak_from_this());
  return id;
}

bool State::StopCallback(uint64_t id) {
  std::unique_lock lock(mu_);
  // True means the callback was removed before it started and will not run.
  if (callbacks_.erase(id) > 0) return true;
  // Waits for a running callback to return, except on the notifier thread, where a callback
  // stopping itself would wait forever.
  if (running_callback_ == id && !Notifier::Get().OnNotifierThread()) {
    cv_.wait(lock, [&] { return running_callback_ != id; });
  }
  return false;
}

void State::RunCallbacks() {
  std::unique_lock lock(mu_);
  // Takes the lowest id afresh each round, since callbacks may be added or stopped while the lock
  // is released.
  while (!callbacks_.empty()) {
    auto first = callbacks_.begin();
    const uint64_t id = first->first;
    std::function<void()> fn = std::move(first->second);
    // Erased before the call, so StopCallback can tell a started callback from a pending one.
    callbacks_.erase(first);
    running_callback_ = id;
    lock.unlock();
    // The notifier must survive a faulty callback; exceptions end here.
    try {
      fn();
    } catch (...) {
    }
    // Destroys the captures outside mu_ and before running_callback_ is cleared, so they are gone
    // when a waiting StopCallback returns.
    fn = nullptr;
    lock.lock();
    running_callback_ = 0;
    cv_.notify_all();
  }
}

}  // namespace context_internal

using context_internal::State;

namespace {

// now + d, saturated at the clock's ends instead of overflowing.
Context::Clock::time_point TimeAfter(Duration d) {
  using Clock = Context::Clock;
  const Clock::time_point now = Clock::now();
  // Compares with the room left, so the sum is never formed when it would overflow. With a maximum
  // of 100 and now at 40 the room is 60: 70 gives 100, while 50 gives 90.
  if (d > Duration::zero() && d > Clock::time_point::max() - now) return Clock::time_point::max();
  if (d < Duration::zero() && d < Clock::time_point::min() - now) return Clock::time_point::min();
  return now + d;
}

}  // namespace

AfterDoneHandle::AfterDoneHandle(AfterDoneHandle&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

AfterDoneHandle& AfterDoneHandle::operator=(AfterDoneHandle&& other) noexcept {
  if (this != &other) {
    // Stops the callback held so far, which may block until it returns if it is running.
    Stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool AfterDoneHandle::Stop() {
  // Clearing the id makes a second Stop() return false without touching the State.
  const uint64_t id = std::exchange(id_, 0);
  std::shared_ptr<State> state = state_.lock();
  state_.reset();
  if (id == 0 || !state) return false;
  return state->StopCallback(id);
}

Context Context::Background() { return Context(); }

std::pair<Context, CancelFunc> Context::MakeChild(const Context& parent,
                                                  std::optional<Clock::time_point> deadline) {
  if (parent.state_ && parent.state_->deadline()) {
    // A child never outlasts its parent's deadline: asking for 10 s under a parent with 5 s left
    // gives 5 s.
    deadline = deadline ? std::min(*deadline, *parent.state_->deadline()) : parent.state_->deadline();
  }
  auto state = std::make_shared<State>(parent.state_, deadline);
  if (parent.state_ && !parent.state_->AddChild(state->id(), state)) {
    state->Finish(parent.state_->Err(), parent.state_->Cause());
  }
  // Holds the State strongly, so cancelling works even after the Context objects are gone. Calling
  // it on an ended context does nothing.
  CancelFunc cancel = [state](Error cause) { state->Finish(ErrCancelled(), cause); };
  Context child(std::move(state));
  child.values_ = parent.values_;
  return {std::move(child), std::move(cancel)};
}

Context Context::WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  // Shares the parent's State, so both end together; only the value list differs.
  Context child = parent;
  child.values_ = std::make_shared<const ValueNode>(ValueNode{key, std::move(value), parent.values_});
  return child;
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  // Walks from the newest node, so an inner value hides an outer one under the same key. Keys are
  // compared by address, not content.
  for (const ValueNode* node = values_.get(); node; node = node->next.get()) {
    if (node->key == key) return node->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  return MakeChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return MakeChild(parent, deadline);
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  return MakeChild(parent, TimeAfter(timeout));
}

Error Context::Err() const { return state_ ? state_->Err() : Error(); }

Error Context::Cause() const { return state_ ? state_->Cause() : Error(); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline() : std::nullopt;
}

bool Context::Done() const { return state_ && state_->Done(); }

bool Context::WaitFor(Duration timeout) const { return WaitUntil(TimeAfter(timeout)); }

bool Context::WaitUntil(Clock::time_point until) const {
  if (!state_) {
    // With no State nothing can end the wait early, so it sleeps the full time.
    std::this_thread::sleep_until(until);
    return false;
  }
  return state_->WaitUntil(until);
}

AfterDoneHandle Context::AfterDone(std::function<void()> fn) const {
  // A context without a State never ends, so fn is dropped and the empty handle's Stop() returns
  // false.
  if (!state_) return {};
  const uint64_t id = state_->AddCallback(std::move(fn));
  return AfterDoneHandle(state_, id);
}

}  // namespace brindlex
