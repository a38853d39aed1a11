#include "core/ice/bounded_executor.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "core/base/worker_pool.h"

namespace brindlex::ice {

namespace {

// One pool per name for the whole process.
WorkerPool& PoolNamed(const std::string& name) {
  static std::mutex mu;
  static auto* pools = new std::map<std::string, WorkerPool*>();
  std::lock_guard lock(mu);
  WorkerPool*& pool = (*pools)[name];
  if (pool == nullptr) pool = new WorkerPool(name, std::chrono::milliseconds(2000));
  return *pool;
}

}  // namespace

struct BoundedExecutor::State {
  State(std::string name, size_t max_threads, size_t max_queued)
      : pool(PoolNamed(name)), max_runners(max_threads == 0 ? 1 : max_threads), max_queued(max_queued) {}

  WorkerPool& pool;
  const size_t max_runners;
  const size_t max_queued;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // guarded by mu
  size_t runners = 0;                        // guarded by mu
  bool closed = false;                       // guarded by mu

  // The executor whose task the calling thread runs, if any.
  static thread_local const State* running;

  // Takes tasks in order until none is left or the executor closes.
  static void Run(const std::shared_ptr<State>& self) {
    const State* outer = running;
    running = self.get();
    std::unique_lock lock(self->mu);
    while (!self->closed && !self->queue.empty()) {
      std::function<void()> task = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    --self->runners;
    self->cv.notify_all();
    lock.unlock();
    running = outer;
  }
};

thread_local const BoundedExecutor::State* BoundedExecutor::State::running = nullptr;

BoundedExecutor::BoundedExecutor(std::string thread_name, size_t max_threads, size_t max_queued)
    : state_(std::make_shared<State>(std::move(thread_name), max_threads, max_queued)) {}

bool BoundedExecutor::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed || state_->queue.size() >= state_->max_queued) return false;
    state_->queue.push_back(std::move(task));
    // A runner that finds the queue already emptied simply ends.
    if (state_->runners >= state_->max_runners) return true;
    ++state_->runners;
  }
  state_->pool.Run([state = state_] { State::Run(state); });
  return true;
}

void BoundedExecutor::Close() {
  std::deque<std::function<void()>> dropped;  // released after the lock
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  dropped.swap(state_->queue);
  // A task closing its own executor leaves its runner out of the wait.
  const size_t own = State::running == state_.get() ? 1 : 0;
  state_->cv.wait(lock, [&] { return state_->runners <= own; });
}

size_t BoundedExecutor::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->runners;
}

}  // namespace brindlex::ice
