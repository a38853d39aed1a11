// A channel that carries at most one message from a worker thread to a waiter
// with a deadline. Either side may go away first: the worker learns that its
// message came too late, the waiter that the worker ended without sending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brindlex::shell {

// The channel's texts for a wait that ran out and for a sender that is gone.
inline constexpr const char* kChannelTimeoutText = "timed out waiting on channel";
inline constexpr const char* kChannelDisconnectedText = "channel is empty and sending half is closed";

template <typename T>
class CompletionChannel {
 public:
  enum class Wait { kReceived, kTimedOut, kDisconnected };

  // The worker's side: hands the message over. False when the waiter has
  // already stopped waiting (the message is then dropped).
  bool send(T message) {
    std::lock_guard lock(mu_);
    sender_done_ = true;
    if (receiver_gone_) return false;
    message_.emplace(std::move(message));
    cv_.notify_all();
    return true;
  }
  // The worker's side when it ends without a message (it failed).
  void close_sender() {
    std::lock_guard lock(mu_);
    sender_done_ = true;
    cv_.notify_all();
  }

  // The waiter's side: waits until deadline for the message. On kTimedOut
  // the waiter is gone for good, so a later send answers false.
  Wait wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [this] { return sender_done_; });
    if (message_) return Wait::kReceived;
    if (sender_done_) return Wait::kDisconnected;
    receiver_gone_ = true;
    return Wait::kTimedOut;
  }
  // The message after kReceived.
  T take() {
    std::lock_guard lock(mu_);
    return std::move(*message_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> message_;   // guarded by mu_
  bool sender_done_ = false;   // guarded by mu_
  bool receiver_gone_ = false; // guarded by mu_
};

}  // namespace brindlex::shell
