// PREVIEW_LOCK: the one lock that serialises every operation on the preview
// cache in the process.
#pragma once

#include <atomic>
#include <mutex>

namespace brindlex::file_preview {

// A mutual-exclusion lock that breaks for good when an operation ends by an
// exception while holding it: the cache may then be half-changed, so every
// later holder is told (Guard::broken) and refuses to work.
class PreviewLock {
 public:
  class Guard {
   public:
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Whether the lock was already broken when this guard acquired it.
    bool broken() const { return broken_; }

   private:
    friend class PreviewLock;
    explicit Guard(PreviewLock& lock);
    PreviewLock& lock_;
    int exceptions_;
    bool broken_;
  };

  constexpr PreviewLock() = default;
  PreviewLock(const PreviewLock&) = delete;
  PreviewLock& operator=(const PreviewLock&) = delete;

  // Waits as long as it takes. Acquired and released as usual even when broken.
  Guard acquire() { return Guard(*this); }

 private:
  std::mutex mu_;
  std::atomic<bool> broken_{false};
};

// The process-wide lock; never destroyed.
extern PreviewLock PREVIEW_LOCK;

}  // namespace brindlex::file_preview
