// A pair of one local and one remote candidate: the unit of the checklist,
// with its priority, state and atomic counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/ice/candidate.h"

namespace brindlex::ice {

enum class CandidatePairState : int { kWaiting = 1, kInProgress = 2, kFailed = 3, kSucceeded = 4 };

// "waiting", "in-progress", "failed", "succeeded"; "Unknown candidate pair
// state" otherwise.
std::string_view String(CandidatePairState s);

// An instant set by one thread and read by others; the zero instant until set.
class AtomicInstant {
 public:
  Instant Load() const { return Instant(Instant::duration(ticks_.load())); }
  void Store(Instant t) { ticks_.store(t.time_since_epoch().count()); }
  // Stores t only when nothing was stored yet.
  // Copies other's instant when it holds one.
  void CopyFrom(const AtomicInstant& other) {
    if (auto t = other.ticks_.load(); t != 0) ticks_.store(t);
  }
  void StoreOnce(Instant t) {
    Instant::rep empty = 0;
    ticks_.compare_exchange_strong(empty, t.time_since_epoch().count());
  }

 private:
  std::atomic<Instant::rep> ticks_{0};
};

// state, nominated, nominateOnBindingSuccess, bindingRequestCount and the
// override belong to the agent's task loop; the counters and instants are
// atomic and may be updated from any thread.
class CandidatePair {
 public:
  CandidatePair(uint64_t id, std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote,
                bool controlling);
  CandidatePair(const CandidatePair&) = delete;
  CandidatePair& operator=(const CandidatePair&) = delete;

  // MIN(G,D) * (2^32 - 1) + 2 * MAX(G,D) + (G > D), G being the priority of the
  // controlling side's candidate by the role stored in the pair; or the
  // override when one is set.
  uint64_t priority() const;
  // Local and remote candidates Equal.
  bool equal(const CandidatePair* other) const;
  std::string String() const;

  // Writes through the local candidate to the remote one; only the
  // closed-pipe error is returned. Other send failures are reported as
  // success with a count of 0 and counted as discarded on send. Write does
  // not count sent packets (the agent's connection does).
  Result<size_t> Write(std::span<const uint8_t> data);
  // Write for every packet, in one socket batch; results[i] is packets[i]'s.
  void WriteBatch(std::span<const std::span<const uint8_t>> packets, std::span<Result<size_t>> results);

  void UpdateRoundTripTime(std::chrono::nanoseconds rtt);
  // Nothing for a count of 0 or less.
  void UpdatePacketSent(int64_t bytes);
  void UpdatePacketReceived(int64_t bytes);
  void UpdateRequestSent();
  void UpdateRequestReceived();
  void UpdateResponseSent();

  uint64_t ID() const { return id; }
  uint64_t BytesSent() const { return bytesSent.load(); }
  uint64_t BytesReceived() const { return bytesReceived.load(); }
  uint32_t PacketsSent() const { return packetsSent.load(); }
  uint32_t PacketsReceived() const { return packetsReceived.load(); }
  uint64_t RequestsSent() const { return requestsSent.load(); }
  uint64_t RequestsReceived() const { return requestsReceived.load(); }
  uint64_t ResponsesSent() const { return responsesSent.load(); }
  uint64_t ResponsesReceived() const { return responsesReceived.load(); }
  uint64_t PacketsDiscardedOnSend() const { return packetsDiscardedOnSend.load(); }
  uint64_t BytesDiscardedOnSend() const { return bytesDiscardedOnSend.load(); }
  std::chrono::nanoseconds CurrentRoundTripTime() const { return std::chrono::nanoseconds(currentRoundTripTime.load()); }
  std::chrono::nanoseconds TotalRoundTripTime() const { return std::chrono::nanoseconds(totalRoundTripTime.load()); }
  Instant LastPacketSentAt() const { return lastPacketSentAt.Load(); }
  Instant LastPacketReceivedAt() const { return lastPacketReceivedAt.Load(); }
  Instant FirstRequestSentAt() const { return firstRequestSentAt.Load(); }
  Instant LastRequestSentAt() const { return lastRequestSentAt.Load(); }
  Instant FirstResponseReceivedAt() const { return firstResponseReceivedAt.Load(); }
  Instant FirstReponseReceivedAt() const { return FirstResponseReceivedAt(); }
  Instant LastResponseReceivedAt() const { return lastResponseReceivedAt.Load(); }
  Instant FirstRequestReceivedAt() const { return firstRequestReceivedAt.Load(); }
  Instant LastRequestReceivedAt() const { return lastRequestReceivedAt.Load(); }

  const uint64_t id;
  const bool iceRoleControlling;
  const std::shared_ptr<Candidate> Remote;
  const std::shared_ptr<Candidate> Local;
  uint64_t priorityOverride = 0;
  bool hasPriorityOverride = false;
  uint16_t bindingRequestCount = 0;
  CandidatePairState state = CandidatePairState::kWaiting;
  bool nominated = false;
  bool nominateOnBindingSuccess = false;

 private:
  friend std::shared_ptr<CandidatePair> replacePairRemote(const CandidatePair& pair,
                                                          std::shared_ptr<Candidate> remote);
  std::atomic<int64_t> currentRoundTripTime{0};  // ns
  std::atomic<int64_t> totalRoundTripTime{0};    // ns
  std::atomic<uint32_t> packetsSent{0};
  std::atomic<uint32_t> packetsReceived{0};
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> bytesReceived{0};
  AtomicInstant lastPacketSentAt;
  AtomicInstant lastPacketReceivedAt;
  std::atomic<uint64_t> requestsReceived{0};
  std::atomic<uint64_t> requestsSent{0};
  std::atomic<uint64_t> responsesReceived{0};
  std::atomic<uint64_t> responsesSent{0};
  std::atomic<uint64_t> packetsDiscardedOnSend{0};
  std::atomic<uint64_t> bytesDiscardedOnSend{0};
  AtomicInstant firstRequestSentAt;
  AtomicInstant lastRequestSentAt;
  AtomicInstant firstResponseReceivedAt;
  AtomicInstant lastResponseReceivedAt;
  AtomicInstant firstRequestReceivedAt;
  AtomicInstant lastRequestReceivedAt;
};

// A new pair with pair's local candidate, remote, and every identity, state
// and statistics field of pair (the priority override excepted).
std::shared_ptr<CandidatePair> replacePairRemote(const CandidatePair& pair, std::shared_ptr<Candidate> remote);

}  // namespace brindlex::ice
