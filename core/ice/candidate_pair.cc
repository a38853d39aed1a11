/*
 * Ranks a pair, sends packets through its local candidate and records its traffic. Both write
 * paths hand the local candidate an observer that sees the send error before it is softened into a
 * count of 0, which is how the discard counters learn of it. The update methods touch atomics, so
 * they need no lock. When a remote candidate is swapped, a fresh pair is built and the old one's
 * state and statistics are carried over field by field.
 */
#include "core/ice/candidate_pair.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/net/errors.h"

namespace brindlex::ice {

std::string_view String(CandidatePairState s) {
  switch (s) {
    case CandidatePairState::kWaiting: return "waiting";
    case CandidatePairState::kInProgress: return "in-progress";
    case CandidatePairState::kFailed: return "failed";
    case CandidatePairState::kSucceeded: return "succeeded";
    default: return "Unknown candidate pair state";
  }
}

CandidatePair::CandidatePair(uint64_t pair_id, std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote,
                             bool controlling)
    : id(pair_id), iceRoleControlling(controlling), Remote(std::move(remote)), Local(std::move(local)) {}

// With local 2000, remote 1000 and the controlling role, the result is 1000 * 4294967295 + 4000 +
// 1. The peer sees local 1000, remote 2000 and the controlled role, swaps them, and arrives at the
// same number, so both agents order the pair alike.
uint64_t CandidatePair::priority() const {
  if (hasPriorityOverride) return priorityOverride;
  uint64_t g = Local->Priority();
  uint64_t d = Remote->Priority();
  if (!iceRoleControlling) std::swap(g, d);
  // Two priorities of 4294967295 give exactly 2^64 - 1. The final 1 is added only when g and d
  // differ, so it cannot overflow that largest case.
  return std::min(g, d) * 4294967295ull + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

bool CandidatePair::equal(const CandidatePair* other) const {
  if (other == nullptr) return false;
  // The id, role and state take no part, so two pairs with different ids can be equal.
  return Local->Equal(*other->Local) && Remote->Equal(*other->Remote);
}

std::string CandidatePair::String() const {
  return fmt::format(
      "prio {} (local, prio {}) {} <-> {} (remote, prio {}), state: {}, nominated: {}, nominateOnBindingSuccess: {}",
      priority(), Local->Priority(), Local->String(), Remote->String(), Remote->Priority(), ice::String(state),
      nominated, nominateOnBindingSuccess);
}

Result<size_t> CandidatePair::Write(std::span<const uint8_t> data) {
  // The observer captures data by reference, which holds because it is called before
  // writeToObserved returns.
  return Local->writeToObserved(data, *Remote, [&](size_t, const Error& err) {
    if (!err || Is(err, net::ErrClosedPipe())) return;
    packetsDiscardedOnSend.fetch_add(1);
    // The whole packet counts as lost: a failed send of 100 bytes adds 1 packet and 100 bytes.
    bytesDiscardedOnSend.fetch_add(data.size());
  });
}

void CandidatePair::WriteBatch(std::span<const std::span<const uint8_t>> packets, std::span<Result<size_t>> results) {
  Local->writeBatchToObserved(packets, *Remote, results, [&](size_t index, size_t, const Error& err) {
    if (!err || Is(err, net::ErrClosedPipe())) return;
    packetsDiscardedOnSend.fetch_add(1);
    // index stays below the smaller of the two span sizes, so it is a valid position in packets.
    bytesDiscardedOnSend.fetch_add(packets[index].size());
  });
}

// The remote candidate is const in a pair, so changing it takes a new object. A statistic added to
// the class must be copied here too, or it restarts at its default after a swap.
std::shared_ptr<CandidatePair> replacePairRemote(const CandidatePair& pair, std::shared_ptr<Candidate> remote) {
  auto out = std::make_shared<CandidatePair>(pair.id, pair.Local, std::move(remote), pair.iceRoleControlling);
  out->bindingRequestCount = pair.bindingRequestCount;
  out->state = pair.state;
  out->nominated = pair.nominated;
  out->nominateOnBindingSuccess = pair.nominateOnBindingSuccess;
  out->currentRoundTripTime.store(pair.currentRoundTripTime.load());
  out->totalRoundTripTime.store(pair.totalRoundTripTime.load());
  out->packetsSent.store(pair.packetsSent.load());
  out->packetsReceived.store(pair.packetsReceived.load());
  out->bytesSent.store(pair.bytesSent.load());
  out->bytesReceived.store(pair.bytesReceived.load());
  // CopyFrom skips a zero instant; the new pair starts at zero, so an unset instant stays unset.
  out->lastPacketSentAt.CopyFrom(pair.lastPacketSentAt);
  out->lastPacketReceivedAt.CopyFrom(pair.lastPacketReceivedAt);
  out->requestsReceived.store(pair.requestsReceived.load());
  out->requestsSent.store(pair.requestsSent.load());
  out->responsesReceived.store(pair.responsesReceived.load());
  out->responsesSent.store(pair.responsesSent.load());
  out->packetsDiscardedOnSend.store(pair.packetsDiscardedOnSend.load());
  out->bytesDiscardedOnSend.store(pair.bytesDiscardedOnSend.load());
  out->firstRequestSentAt.CopyFrom(pair.firstRequestSentAt);
  out->lastRequestSentAt.CopyFrom(pair.lastRequestSentAt);
  out->firstResponseReceivedAt.CopyFrom(pair.firstResponseReceivedAt);
  out->lastResponseReceivedAt.CopyFrom(pair.lastResponseReceivedAt);
  out->firstRequestReceivedAt.CopyFrom(pair.firstRequestReceivedAt);
  out->lastRequestReceivedAt.CopyFrom(pair.lastRequestReceivedAt);
  return out;
}

// The total is a running sum: 1500 ms and then 500 ms leave a total of 2000 ms, a current value of
// 500 ms and 2 responses, from which an average of 1000 ms follows.
void CandidatePair::UpdateRoundTripTime(std::chrono::nanoseconds rtt) {
  const Instant now = std::chrono::system_clock::now();
  currentRoundTripTime.store(rtt.count());
  totalRoundTripTime.fetch_add(rtt.count());
  responsesReceived.fetch_add(1);
  firstResponseReceivedAt.StoreOnce(now);
  lastResponseReceivedAt.Store(now);
}

void CandidatePair::UpdatePacketSent(int64_t bytes) {
  // Also guards the cast below: a negative count turned unsigned would add a huge number to
  // bytesSent.
  if (bytes <= 0) return;
  packetsSent.fetch_add(1);
  bytesSent.fetch_add(static_cast<uint64_t>(bytes));
  lastPacketSentAt.Store(std::chrono::system_clock::now());
}

void CandidatePair::UpdatePacketReceived(int64_t bytes) {
  if (bytes <= 0) return;
  packetsReceived.fetch_add(1);
  bytesReceived.fetch_add(static_cast<uint64_t>(bytes));
  lastPacketReceivedAt.Store(std::chrono::system_clock::now());
}

void CandidatePair::UpdateRequestSent() {
  const Instant now = std::chrono::system_clock::now();
  requestsSent.fetch_add(1);
  // Takes effect on the first request only, while the line after it moves with each request.
  firstRequestSentAt.StoreOnce(now);
  lastRequestSentAt.Store(now);
}

void CandidatePair::UpdateRequestReceived() {
  const Instant now = std::chrono::system_clock::now();
  requestsReceived.fetch_add(1);
  firstRequestReceivedAt.StoreOnce(now);
  lastRequestReceivedAt.Store(now);
}

void CandidatePair::UpdateResponseSent() { responsesSent.fetch_add(1); }

}  // namespace brindlex::ice
