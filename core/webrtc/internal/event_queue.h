// The thread on which a peer connection reports its events: one at a time,
// in the order they were posted, never on a thread of the ICE agent, DTLS or
// SCTP, so a slow receiver holds back only this connection's own reports.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace brindlex::webrtc::internal {

class EventQueue {
 public:
  explicit EventQueue(std::string thread_name);
  ~EventQueue() { Stop(); }
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues event; dropped once Stop has begun. Never blocks.
  void Post(std::function<void()> event);
  // Drops what has not run yet and ends the thread, waiting for a running
  // event unless called from one. A second Stop does nothing.
  void Stop();

 private:
  // Shared with the thread, which may outlive the queue when an event
  // stopped it and then dropped the last owner.
  struct State;
  const std::string thread_name_;
  const std::shared_ptr<State> state_;
};

}  // namespace brindlex::webrtc::internal
