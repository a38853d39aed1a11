/*
 * Defines the shared worker pool and binds each event queue to it.
 */
#include "core/webrtc/internal/event_queue.h"

#include <chrono>

namespace brindlex::webrtc::internal {

WorkerPool& WebrtcWorkers() {
  // Created on first use and never deleted, so queues destroyed during process exit still find it.
  static auto* pool = new WorkerPool("webrtc.work", std::chrono::milliseconds(2000));
  return *pool;
}

EventQueue::EventQueue(std::string thread_name) : name_(std::move(thread_name)), queue_(WebrtcWorkers()) {}

}  // namespace brindlex::webrtc::internal
