/*
 * Writers copy packets into a deque and readers take them out whole, all under one mutex. A
 * blocked reader sleeps on a condition variable that Write, Close and SetReadDeadline signal after
 * changing the state. queued_bytes_ moves with the deque on both sides, so the limit check in
 * Write stays exact.
 */
#include "core/net/packet_buffer.h"

#include <algorithm>
#include <cstring>

#include "core/net/errors.h"

namespace brindlex::net {

// Allocated once and not freed, so the reference stays valid even while other statics are being
// destroyed at exit.
const Error& ErrBufferFull() {
  static const Error& e = *new Error(NewError("packetio.Buffer is full"));
  return e;
}

const Error& ErrPacketTooBig() {
  static const Error& e = *new Error(NewError("packetio.Buffer: packet too big"));
  return e;
}

Result<size_t> PacketBuffer::Write(std::span<const uint8_t> packet) {
  if (packet.size() > kMaxPacketBytes) return Fail(ErrPacketTooBig());
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrClosedPipe());
    // With a limit of 10 and 6 bytes queued, 5 more would make 11 and are refused, while 4 make
    // exactly 10 and fit.
    if (limit_bytes_ != 0 && queued_bytes_ + packet.size() > limit_bytes_) return Fail(ErrBufferFull());
    packets_.emplace_back(packet.begin(), packet.end());
    queued_bytes_ += packet.size();
  }
  cv_.notify_one();
  return packet.size();
}

Result<size_t> PacketBuffer::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  for (;;) {
    // This test has to stay ahead of closed_ and the deadline, or packets already queued would be
    // lost to readers after either.
    if (!packets_.empty()) {
      std::vector<uint8_t> packet = std::move(packets_.front());
      packets_.pop_front();
      queued_bytes_ -= packet.size();
      const size_t n = std::min(packet.size(), buf.size());
      if (n > 0) std::memcpy(buf.data(), packet.data(), n);
      if (n < packet.size()) return Fail(ErrShortBuffer());
      return n;
    }
    if (closed_) return Fail(ErrEOF());
    if (read_deadline_ && std::chrono::steady_clock::now() >= *read_deadline_) return Fail(ErrDeadline());
    // Part of the wait condition: without it a reader woken by SetReadDeadline would go back to
    // sleep on the old deadline.
    const uint64_t epoch = deadline_epoch_;
    auto changed = [&] { return !packets_.empty() || closed_ || deadline_epoch_ != epoch; };
    if (read_deadline_) {
      cv_.wait_until(lock, *read_deadline_, changed);
    } else {
      cv_.wait(lock, changed);
    }
  }
}

void PacketBuffer::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void PacketBuffer::SetReadDeadline(Deadline deadline) {
  {
    std::lock_guard lock(mu_);
    read_deadline_ = deadline;
    ++deadline_epoch_;
  }
  cv_.notify_all();
}

// Lowering the limit drops nothing already queued; it only affects later writes.
void PacketBuffer::SetLimitSize(size_t max_bytes) {
  std::lock_guard lock(mu_);
  limit_bytes_ = max_bytes;
}

size_t PacketBuffer::Size() const {
  std::lock_guard lock(mu_);
  return queued_bytes_;
}

}  // namespace brindlex::net
