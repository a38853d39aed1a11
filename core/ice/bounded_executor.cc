#include "core/ice/bounded_executor.h"

#include "core/base/thread.h"

namespace brindlex::ice {

BoundedExecutor::BoundedExecutor(std::string thread_name, size_t max_threads, size_t max_queued)
    : thread_name_(std::move(thread_name)), max_threads_(max_threads == 0 ? 1 : max_threads), max_queued_(max_queued) {}

bool BoundedExecutor::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (closed_ || queue_.size() >= max_queued_) return false;
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && workers_.size() < max_threads_) {
    workers_.push_back(StartNamedThread(thread_name_, [this] { Main(); }));
  }
  cv_.notify_one();
  return true;
}

void BoundedExecutor::Main() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    --idle_;
    if (closed_) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

void BoundedExecutor::Close() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    workers.swap(workers_);
    cv_.notify_all();
  }
  for (std::thread& t : workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

size_t BoundedExecutor::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace brindlex::ice
