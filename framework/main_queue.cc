/*
 * Runs closures on the thread that turns a GLib main context, using one custom GSource whose ready
 * time tracks the earliest queued entry. Posting pushes an entry under the mutex and moves the
 * ready time; when that time comes, GLib calls Dispatch, which takes out the due entries and runs
 * them unlocked. The heap, the sequence counter and the ready time change together under the same
 * mutex.
 */
#include "framework/main_queue.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <queue>
#include <vector>

namespace brindlex::framework {

namespace {

struct Entry {
  gint64 due_us;  // g_get_monotonic_time() clock
  uint64_t seq;
  MainQueue::Task task;
};

// priority_queue puts its greatest element on top, so the comparison is reversed to surface the
// earliest. With due times equal at 100, seq 4 comes out before seq 5.
struct Later {
  bool operator()(const Entry& a, const Entry& b) const {
    return a.due_us != b.due_us ? a.due_us > b.due_us : a.seq > b.seq;
  }
};

}  // namespace

// base must stay the first member, because GLib's GSource pointer is cast to and from this struct.
struct MainQueueSource {
  GSource base;
  GMainContext* context;
  std::mutex* mu;
  // Guarded by mu.
  std::priority_queue<Entry, std::vector<Entry>, Later>* entries;
  uint64_t next_seq;
};

namespace {

gboolean Dispatch(GSource* base, GSourceFunc, gpointer) {
  auto* s = reinterpret_cast<MainQueueSource*>(base);
  // Run what is due now; tasks posted while these run wait for the next
  // dispatch, so a task that re-posts itself cannot starve the loop.
  std::vector<MainQueue::Task> due;
  {
    std::lock_guard lock(*s->mu);
    gint64 now = g_get_monotonic_time();
    while (!s->entries->empty() && s->entries->top().due_us <= now) {
      // top() is const, so the cast allows a move. Only the task is taken; due_us and seq stay
      // intact, and pop() still orders the heap correctly.
      due.push_back(std::move(const_cast<Entry&>(s->entries->top()).task));
      s->entries->pop();
    }
    // -1 means no wake-up. This happens under the lock, so it can't overwrite the earlier time of
    // a concurrent post.
    g_source_set_ready_time(base, s->entries->empty() ? -1 : s->entries->top().due_us);
  }
  // The mutex is released by now, since a task may post and std::mutex can't be locked twice by
  // one thread. Exceptions stop here: they must not unwind through GLib's C frames, and the rest
  // of the batch still has to run.
  for (auto& task : due) {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "main queue task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "main queue task failed\n");
    }
  }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kFuncs = {nullptr, nullptr, Dispatch, nullptr, nullptr, nullptr};

}  // namespace

MainQueue::MainQueue(GMainContext* context) {
  // g_source_new hands back zeroed memory and runs no constructors, so the C++ members are
  // pointers allocated here, all before the source is attached.
  source_ = reinterpret_cast<MainQueueSource*>(g_source_new(&kFuncs, sizeof(MainQueueSource)));
  source_->mu = new std::mutex;
  source_->entries = new std::priority_queue<Entry, std::vector<Entry>, Later>;
  source_->next_seq = 0;
  source_->context = context ? context : g_main_context_default();
  g_source_set_priority(&source_->base, G_PRIORITY_DEFAULT);
  g_source_set_name(&source_->base, "brindlex main queue");
  g_source_attach(&source_->base, context);
}

MainQueue::~MainQueue() {
  // Detach first, so no dispatch can reach the freed heap. Tasks still queued are dropped without
  // running.
  g_source_destroy(&source_->base);
  delete source_->entries;
  delete source_->mu;
  g_source_unref(&source_->base);
}

void MainQueue::Post(Task task) { PostAfter(std::chrono::steady_clock::duration::zero(), std::move(task)); }

void MainQueue::PostAfter(std::chrono::steady_clock::duration delay, Task task) {
  gint64 delay_us = std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
  if (delay_us < 0) delay_us = 0;
  std::lock_guard lock(*source_->mu);
  // The clock is read under the lock, so a later zero-delay post never gets an earlier due time
  // than one before it.
  gint64 due = g_get_monotonic_time() + delay_us;
  source_->entries->push(Entry{due, source_->next_seq++, std::move(task)});
  // Setting the ready time wakes the context when it changes.
  g_source_set_ready_time(&source_->base, source_->entries->top().due_us);
}

bool MainQueue::IsMainThread() const { return g_main_context_is_owner(source_->context); }

}  // namespace brindlex::framework
