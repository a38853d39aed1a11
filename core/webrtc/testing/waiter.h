// Collects values that callbacks report from other threads and lets a test
// wait, within a bound, until one matches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brindlex::webrtc::testing {

// Checks done every few milliseconds until it holds or timeout passes.
inline bool PollUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

template <typename T>
class Waiter {
 public:
  void Add(T value) {
    std::lock_guard lock(mu_);
    values_.push_back(std::move(value));
    cv_.notify_all();
  }
  // Whether a value satisfying match arrived within timeout.
  bool WaitFor(const std::function<bool(const T&)>& match,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const T& v : values_) {
        if (match(v)) return true;
      }
      return false;
    });
  }
  bool WaitForValue(const T& want, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&](const T& v) { return v == want; }, timeout);
  }
  // Waits until count values arrived, within timeout; returns them all.
  std::vector<T> WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return values_.size() >= count; });
    return values_;
  }
  std::vector<T> Values() {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

}  // namespace brindlex::webrtc::testing
