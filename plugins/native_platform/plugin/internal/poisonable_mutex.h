// A mutex that breaks for good when a holder ends abnormally: an exception
// that leaves a Guard's scope while it holds the lock sets the broken flag,
// and every later holder sees it. State left half-changed by such a holder
// is never trusted again.
#pragma once

#include <exception>
#include <mutex>

namespace brindlex::native_platform::internal {

class PoisonableMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonableMutex& mutex)
        : mutex_(mutex), lock_(mutex.mu_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) mutex_.broken_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Test it as soon as the lock is held and after every wait.
    bool broken() const { return mutex_.broken_; }
    // For waits on a condition variable.
    std::unique_lock<std::mutex>& lock() { return lock_; }
    void unlock() { lock_.unlock(); }

   private:
    PoisonableMutex& mutex_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

 private:
  std::mutex mu_;
  bool broken_ = false;  // guarded by mu_; set once, never cleared
};

}  // namespace brindlex::native_platform::internal
