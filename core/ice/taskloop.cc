/*
 * Runs queued tasks and a repeating tick on one thread, so that they never overlap. Run queues a
 * shared Task and sleeps until Main has taken and finished it, or until the loop closes or the
 * context ends first. The queue, the ticker and the flags are guarded by mu_, while tasks, ticks
 * and the closing hook run with it released. The loop thread, waiting callers and Close share one
 * condition variable, so changes are announced with notify_all.
 */
#include "core/ice/taskloop.h"

#include <algorithm>

#include "core/base/thread.h"

namespace brindlex::ice::taskloop {

const Error& ErrClosed() {
  static const Error err = NewError("the agent is closed");
  return err;
}

const Error& ErrRunOnLoop() {
  static const Error err = NewError("agent task loop: a step on the loop cannot wait for the loop");
  return err;
}

Loop::Loop(std::function<void()> closing_hook) : closing_hook_(std::move(closing_hook)) {
  std::mutex started_mu;
  std::condition_variable started_cv;
  bool started = false;
  thread_ = StartNamedThread("ice.loop", [&, this] {
    {
      // Notified under the lock: the constructor's wait cannot return, and
      // the condition variable on its stack cannot go away, before this.
      std::lock_guard lock(started_mu);
      // OnLoop reads this without a lock, which works because it is written before the constructor
      // returns and not changed later.
      thread_id_ = std::this_thread::get_id();
      started = true;
      started_cv.notify_all();
    }
    Main();
  });
  std::unique_lock lock(started_mu);
  started_cv.wait(lock, [&] { return started; });
}

Loop::~Loop() {
  Close();
  if (thread_.joinable()) {
    if (OnLoop()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void Loop::Main() {
  for (;;) {
    std::shared_ptr<Task> task;
    std::function<std::chrono::steady_clock::duration()> tick;
    {
      std::unique_lock lock(mu_);
      auto ready = [this] {
        return done_ || !tasks_.empty() || (tick_ && (poked_ || std::chrono::steady_clock::now() >= tick_due_));
      };
      while (!ready()) {
        if (tick_ && tick_due_ != std::chrono::steady_clock::time_point::max()) {
          cv_.wait_until(lock, tick_due_);
        } else {
          cv_.wait(lock);
        }
      }
      // Tested before the ticker and the queue, so closing leaves waiting tasks unrun; their
      // callers get ErrClosed().
      if (done_) break;
      if (tick_ && (poked_ || std::chrono::steady_clock::now() >= tick_due_)) {
        // A due tick goes before waiting tasks; it takes the pokes made
        // before it, so tasks get their turn between ticks.
        poked_ = false;
        tick_due_ = std::chrono::steady_clock::time_point::max();
        tick = tick_;
      } else {
        task = tasks_.front();
        tasks_.pop_front();
        task->taken = true;
      }
    }
    if (tick) {
      const auto delay = tick();
      std::lock_guard lock(mu_);
      // Counted from the end of the tick: one that takes 20 ms and returns 50 ms is due again 70
      // ms after it began.
      tick_due_ = std::chrono::steady_clock::now() + delay;
      continue;
    }
    cv_.notify_all();
    task->op();
    {
      std::lock_guard lock(mu_);
      task->finished = true;
      // Drops the captures before Run can see finished, so they are gone when the caller goes on.
      task->op = nullptr;
    }
    cv_.notify_all();
  }
  if (closing_hook_) closing_hook_();
  {
    std::lock_guard lock(mu_);
    loop_done_ = true;
    tasks_.clear();
    tick_ = nullptr;
  }
  cv_.notify_all();
}

void Loop::SetTicker(std::function<std::chrono::steady_clock::duration()> tick) {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    tick_ = std::move(tick);
    // No deadline until the first tick has run. poked_ is kept, so a poke made before the ticker
    // existed still starts it.
    tick_due_ = std::chrono::steady_clock::time_point::max();
  }
  cv_.notify_all();
}

void Loop::Poke() {
  {
    std::lock_guard lock(mu_);
    if (poked_) return;
    poked_ = true;
  }
  cv_.notify_all();
}

Error Loop::Run(const Context& ctx, std::function<void()> op) {
  if (OnLoop()) return ErrRunOnLoop();
  auto task = std::make_shared<Task>();
  task->op = std::move(op);
  {
    std::lock_guard lock(mu_);
    if (done_) return ErrClosed();
    tasks_.push_back(task);
  }
  cv_.notify_all();
  // Wakes the wait below when ctx ends; stopped before returning.
  AfterDoneHandle wake = ctx.AfterDone([this] {
    // ctx changes outside mu_, so the lock keeps this wake-up from falling between the waiter's
    // test and its sleep.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  Error result;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return task->taken || done_ || ctx.Done(); });
    if (!task->taken) {
      // Removing the task ensures op cannot run after Run has returned, when locals it refers to
      // may be gone.
      tasks_.erase(std::remove(tasks_.begin(), tasks_.end(), task), tasks_.end());
      result = done_ ? ErrClosed() : ctx.Err();
    } else {
      cv_.wait(lock, [&] { return task->finished; });
    }
  }
  wake.Stop();
  return result;
}

void Loop::Close() {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
  }
  cv_.notify_all();
  if (OnLoop()) return;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return loop_done_; });
}

bool Loop::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Error Loop::Err() const { return Done() ? ErrClosed() : Error(); }

}  // namespace brindlex::ice::taskloop
