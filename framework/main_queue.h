// The main thread's task queue, on the GLib main context the run loop turns.
//
// Post() and PostAfter() may be called from any thread; they never run the
// task inline and never block. Tasks run on the thread that turns the
// context, in order of due time and, for equal due times, in order of posting,
// so plain posts and zero-delay posts keep FIFO order with each other.
#pragma once

#include <chrono>
#include <functional>

#include <glib.h>

namespace brindlex::framework {

struct MainQueueSource;

class MainQueue {
 public:
  using Task = std::function<void()>;

  // Attaches the queue's source to context (the default context when null).
  explicit MainQueue(GMainContext* context = nullptr);
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  void Post(Task task);
  // Runs task once delay has passed; the wake-up uses the source's ready time
  // in microseconds, not a millisecond timeout.
  void PostAfter(std::chrono::steady_clock::duration delay, Task task);

  // Whether the calling thread is the one turning the queue's context.
  bool IsMainThread() const;

 private:
  MainQueueSource* source_;
};

}  // namespace brindlex::framework
