// Where a peer connection reports its events: one at a time, in the order
// they were posted, never on a thread of the ICE agent, DTLS or SCTP, so a
// slow receiver holds back only this connection's own reports. The events
// run as a serial queue on the stack's shared worker pool (WebrtcWorkers),
// so a connection with nothing to report holds no thread.
#pragma once

#include <functional>
#include <string>

#include "core/base/serial_queue.h"
#include "core/base/worker_pool.h"

namespace brindlex::webrtc::internal {

// The process-wide pool the stack's serial queues run on ("webrtc.work").
WorkerPool& WebrtcWorkers();

class EventQueue {
 public:
  // thread_name is kept for logs; the events run on WebrtcWorkers.
  explicit EventQueue(std::string thread_name);
  ~EventQueue() { Stop(); }
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues event; dropped once Stop has begun. Never blocks.
  void Post(std::function<void()> event) { (void)queue_.Post(std::move(event)); }
  // Drops what has not run yet and waits for a running event unless called
  // from one. A second Stop does nothing.
  void Stop() { queue_.Stop(); }

 private:
  const std::string name_;
  SerialQueue queue_;
};

}  // namespace brindlex::webrtc::internal
