// Batching of the SCTP packets one usrsctp call writes for an association.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/webrtc/packet_transport.h"

namespace brindlex::webrtc::internal {

// Made around one usrsctp call on an association (a send, its input): the
// SCTP packets that call writes for the association on this thread are kept
// and go to outlet as one batch (SendBatch) when the scope ends, right after
// the call, instead of one Send each; nothing waits for more. Packets
// usrsctp writes on other threads (its timers) go out at once, as always.
// order, held from construction to the end of the flush, keeps the
// association's batches in the order usrsctp wrote them: the caller must
// not hold it, and nothing inside the usrsctp call may take it. A scope made
// while another one is open on the thread collects nothing (the open one
// collects for its own association). outlet must outlive the scope.
class OutputBatch {
 public:
  OutputBatch(uintptr_t id, std::mutex& order, PacketTransport& outlet);
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

  // Keeps a copy of one packet usrsctp writes for association id; false
  // when this thread collects nothing for it (send it at once).
  static bool Add(uintptr_t id, const void* buffer, size_t length);

 private:
  void Flush();

  const uintptr_t id_;
  PacketTransport& outlet_;
  std::unique_lock<std::mutex> order_;  // not owned by a scope that collects nothing
  size_t count_ = 0;                    // packets in the thread's buffers
};

}  // namespace brindlex::webrtc::internal
