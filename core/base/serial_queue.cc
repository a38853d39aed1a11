#include "core/base/serial_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace brindlex {

namespace {

// The queue whose task the calling thread runs, if any.
thread_local const void* running_queue = nullptr;

}  // namespace

struct SerialQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  bool draining = false;                     // guarded by mu: a drain is posted or runs
  bool stopped = false;                      // guarded by mu

  // Runs the queued tasks until none is left; a task posted meanwhile is
  // taken by this same drain, so there is never more than one.
  static void Drain(const std::shared_ptr<State>& self) {
    const void* outer = running_queue;
    running_queue = self.get();
    std::unique_lock lock(self->mu);
    while (!self->stopped && !self->tasks.empty()) {
      std::function<void()> task = std::move(self->tasks.front());
      self->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task held goes before the lock is retaken
      lock.lock();
    }
    self->draining = false;
    self->cv.notify_all();
    lock.unlock();
    running_queue = outer;
  }
};

SerialQueue::SerialQueue(WorkerPool& pool) : pool_(pool), state_(std::make_shared<State>()) {}

bool SerialQueue::Post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return false;
    state_->tasks.push_back(std::move(task));
    if (state_->draining) return true;
    state_->draining = true;
  }
  pool_.Run([state = state_] { State::Drain(state); });
  return true;
}

void SerialQueue::Stop() {
  std::deque<std::function<void()>> dropped;  // released after the lock
  {
    std::unique_lock lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    dropped.swap(state_->tasks);
    if (!OnQueue()) state_->cv.wait(lock, [&] { return !state_->draining; });
  }
}

bool SerialQueue::OnQueue() const { return running_queue == state_.get(); }

}  // namespace brindlex
