// Cancellation, deadlines and their cause, carried from a caller down to the
// work it starts.
//
// A Context is a cheap, thread-safe handle to shared state. It ends once:
// cancelled (Err() is ErrCancelled()), or its deadline passed (ErrTimeout()).
// Children end with their parent and never outlive its deadline. Deadlines
// cost no thread: whoever asks (Done, Err, WaitFor) compares the clock; only
// AfterDone callbacks on a context with a deadline use the one shared
// notifier thread, which is started on first use and lives until the process
// ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/error.h"
#include "core/base/time.h"

namespace brindlex {

namespace context_internal {
class State;
}  // namespace context_internal

// Ends a context; the cause (may be empty) is what Cause() reports. Calls
// after the first do nothing. Safe to call from any thread.
using CancelFunc = std::function<void(Error cause)>;

// Keeps an AfterDone callback registered. Stop() (or destruction) removes it:
// true when that happened before the callback started; when the callback is
// running on the notifier thread, Stop waits for it to return (unless called
// from the callback itself), so captured references stay valid until then.
class [[nodiscard]] AfterDoneHandle {
 public:
  AfterDoneHandle() = default;
  AfterDoneHandle(std::weak_ptr<context_internal::State> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  AfterDoneHandle(AfterDoneHandle&& other) noexcept;
  AfterDoneHandle& operator=(AfterDoneHandle&& other) noexcept;
  AfterDoneHandle(const AfterDoneHandle&) = delete;
  AfterDoneHandle& operator=(const AfterDoneHandle&) = delete;
  ~AfterDoneHandle() { Stop(); }

  bool Stop();

 private:
  std::weak_ptr<context_internal::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The same as Background().
  Context() = default;

  // Never ends and has no deadline.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // The child's deadline is the earlier of `deadline` and the parent's.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

  // Empty while running, then ErrCancelled() or ErrTimeout().
  Error Err() const;
  // The cause given to the cancel function (a child cancelled by its parent
  // takes the parent's), else Err().
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;
  bool Done() const;

  // Block until the context ends or the time is reached; true when it ended.
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(Clock::time_point until) const;

  // Runs fn once, on the shared notifier thread, after the context ends (soon
  // after registration when it has ended already). fn must be short and must
  // not block: it is meant to wake waits elsewhere (a condition variable, a
  // transfer). Background never ends, so fn never runs for it.
  AfterDoneHandle AfterDone(std::function<void()> fn) const;

  // Values carried down to the work a context reaches. A key is the address
  // of an object private to the code that owns it; a child sees its
  // parent's values, the nearest one of a key winning. WithValue shares the
  // parent's cancellation.
  static Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
  // The value nearest this context under key, or null.
  std::shared_ptr<const void> Value(const void* key) const;
  template <typename T>
  std::shared_ptr<const T> ValueAs(const void* key) const {
    return std::static_pointer_cast<const T>(Value(key));
  }

 private:
  struct ValueNode {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const ValueNode> next;
  };
  explicit Context(std::shared_ptr<context_internal::State> state) : state_(std::move(state)) {}
  static std::pair<Context, CancelFunc> MakeChild(const Context& parent,
                                                  std::optional<Clock::time_point> deadline);

  std::shared_ptr<context_internal::State> state_;  // null for Background
  std::shared_ptr<const ValueNode> values_;
};

}  // namespace brindlex
