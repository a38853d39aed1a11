// The task loop that serialises all work on one agent's state: tasks run one
// after another on the loop's own thread, then, once the loop is closed, the
// closing hook runs once on that thread. A ticker (the agent's connectivity
// checks) runs on the same thread between tasks, when it is due or poked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/context.h"
#include "core/base/error.h"

namespace brindlex::ice::taskloop {

// "the agent is closed".
const Error& ErrClosed();
// A step on the loop called Run on the same loop (it would wait for itself).
const Error& ErrRunOnLoop();

class Loop {
 public:
  explicit Loop(std::function<void()> closing_hook);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Hands op to the loop and waits until it has returned. Fails at once with
  // ErrClosed() once the loop is closed, and with ErrRunOnLoop() from the
  // loop's own thread. While waiting for the hand-over, gives up with
  // ErrClosed() when the loop closes and with ctx's error when ctx ends;
  // once handed over, the wait lasts until op returns.
  Error Run(const Context& ctx, std::function<void()> op);

  // Installs the ticker: tick runs on the loop's thread between tasks, first
  // when poked, then whenever the delay it returned has passed since it
  // ended or Poke was called, whichever comes first. Pokes while a tick is
  // due coalesce. Callable from the loop's own thread.
  void SetTicker(std::function<std::chrono::steady_clock::duration()> tick);
  // Makes the ticker due now. Never waits; callable from any thread.
  void Poke();

  // Idempotent. The first call refuses further tasks and, unless it comes
  // from the loop's own thread, waits until the closing hook has finished.
  void Close();

  // The loop as a context: done once closed, then Err() is ErrClosed().
  bool Done() const;
  Error Err() const;
  // Whether the calling thread is the loop's.
  bool OnLoop() const { return std::this_thread::get_id() == thread_id_; }

 private:
  struct Task {
    std::function<void()> op;
    bool taken = false;
    bool finished = false;
  };

  void Main();

  std::function<void()> closing_hook_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Task>> tasks_;  // guarded by mu_
  std::function<std::chrono::steady_clock::duration()> tick_;  // guarded by mu_
  bool poked_ = false;                                          // guarded by mu_
  std::chrono::steady_clock::time_point tick_due_ = std::chrono::steady_clock::time_point::max();  // guarded by mu_
  bool done_ = false;                        // guarded by mu_
  bool loop_done_ = false;                   // guarded by mu_: the closing hook has run
  std::thread::id thread_id_;
  std::thread thread_;
};

}  // namespace brindlex::ice::taskloop
