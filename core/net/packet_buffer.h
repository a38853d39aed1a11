// A queue of packets between a writer and a reader, as a socket's receive
// side: each Read returns exactly one packet, a byte limit bounds what waits,
// a read deadline interrupts a waiting reader.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "core/base/error.h"
#include "core/net/deadline.h"

namespace brindlex::net {

// Thread-safe; any number of readers and writers. Read blocks until a packet,
// the deadline or Close; nothing else blocks.
class PacketBuffer {
 public:
  // Largest packet accepted.
  static constexpr size_t kMaxPacketBytes = 65535;

  PacketBuffer() = default;
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  // Queues a copy of the packet. Fails with "packetio.Buffer: packet too big"
  // over kMaxPacketBytes, "packetio.Buffer is full" (ErrBufferFull) when the
  // queued bytes would pass the limit (the packet is dropped), and
  // ErrClosedPipe after Close.
  Result<size_t> Write(std::span<const uint8_t> packet);

  // Takes the oldest packet into buf and returns its size. A packet longer
  // than buf is cut and ErrShortBuffer returned (the packet is consumed).
  // After Close the queued packets are still read; then ErrEOF. Fails with
  // ErrDeadline once the read deadline has passed.
  Result<size_t> Read(std::span<uint8_t> buf);

  // Refuses further writes and wakes readers; queued packets stay readable.
  // Later calls do nothing.
  void Close();

  // Applies to reads in progress too; none clears it.
  void SetReadDeadline(Deadline deadline);
  // Total queued bytes allowed; 0 means no limit (the start).
  void SetLimitSize(size_t max_bytes);
  // Bytes queued now.
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> packets_;  // guarded by mu_
  size_t queued_bytes_ = 0;                   // guarded by mu_
  size_t limit_bytes_ = 0;                    // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
  Deadline read_deadline_;                    // guarded by mu_
  uint64_t deadline_epoch_ = 0;               // guarded by mu_; raised by each SetReadDeadline
};

// "packetio.Buffer is full".
const Error& ErrBufferFull();
// "packetio.Buffer: packet too big".
const Error& ErrPacketTooBig();

}  // namespace brindlex::net
