#include "core/webrtc/internal/event_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/base/thread.h"

namespace brindlex::webrtc::internal {

struct EventQueue::State {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::deque<std::function<void()>> events;
  bool stopped = false;
  std::thread thread;  // started by the first Post

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopped || !events.empty(); });
      if (stopped) return;
      auto event = std::move(events.front());
      events.pop_front();
      lock.unlock();
      event();
      event = nullptr;  // what the event held goes before the lock is retaken
      lock.lock();
    }
  }
};

EventQueue::EventQueue(std::string thread_name)
    : thread_name_(std::move(thread_name)), state_(std::make_shared<State>()) {}

void EventQueue::Post(std::function<void()> event) {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  state_->events.push_back(std::move(event));
  if (!state_->thread.joinable()) {
    state_->thread = StartNamedThread(thread_name_, [state = state_] { state->Run(); });
  }
  state_->cv.notify_one();
}

void EventQueue::Stop() {
  std::thread thread;
  std::deque<std::function<void()>> dropped;  // released after the lock
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    dropped.swap(state_->events);
    thread = std::move(state_->thread);
    state_->cv.notify_one();
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace brindlex::webrtc::internal
