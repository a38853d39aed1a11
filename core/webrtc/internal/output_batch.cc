#include "core/webrtc/internal/output_batch.h"

#include <span>
#include <vector>

namespace brindlex::webrtc::internal {

namespace {

// The collecting scope of this thread, and the packet buffers it fills
// (kept from scope to scope for their capacity).
thread_local OutputBatch* current_batch = nullptr;
thread_local std::vector<std::vector<uint8_t>> batch_packets;
thread_local std::vector<std::span<const uint8_t>> batch_views;

}  // namespace

OutputBatch::OutputBatch(uintptr_t id, std::mutex& order, PacketTransport& outlet) : id_(id), outlet_(outlet) {
  if (current_batch != nullptr) return;
  order_ = std::unique_lock(order);
  current_batch = this;
}

OutputBatch::~OutputBatch() {
  if (current_batch != this) return;
  current_batch = nullptr;
  Flush();
}

bool OutputBatch::Add(uintptr_t id, const void* buffer, size_t length) {
  OutputBatch* b = current_batch;
  if (b == nullptr || b->id_ != id) return false;
  std::vector<std::vector<uint8_t>>& packets = batch_packets;
  if (packets.size() <= b->count_) packets.resize(b->count_ + 1);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  packets[b->count_].assign(bytes, bytes + length);
  ++b->count_;
  return true;
}

void OutputBatch::Flush() {
  if (count_ == 0) return;
  std::vector<std::span<const uint8_t>>& views = batch_views;
  views.clear();
  for (size_t i = 0; i < count_; ++i) views.emplace_back(batch_packets[i]);
  count_ = 0;
  // A lost SCTP packet is retransmitted by SCTP itself.
  if (views.size() == 1) {
    (void)outlet_.Send(views.front());
  } else {
    (void)outlet_.SendBatch(views);
  }
}

}  // namespace brindlex::webrtc::internal
