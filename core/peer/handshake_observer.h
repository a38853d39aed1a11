// What a peer records about its connection establishment when the core's
// log runs at debug level: the bounded per-peer counters and last snapshot,
// the candidate-pair summary of a statistics report, and the phase and
// outcome of operations and of the close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/ice/candidate.h"
#include "core/webrtc/peer_connection.h"

namespace brindlex::peer {

// At most this many detail records of one kind per peer.
inline constexpr uint64_t kHandshakeDetailLimit = 96;
// Snapshots per peer and pairs listed per snapshot.
inline constexpr int kHandshakeSnapshots = 15;
inline constexpr size_t kHandshakeListedPairs = 16;

struct HandshakePair {
  std::string pair_ref;
  std::string local_kind;   // left out when empty
  std::string remote_kind;  // left out when empty
  std::string state;
  bool nominated = false;
  bool selected = false;
  uint64_t requests_sent = 0;
  uint64_t requests_received = 0;
  uint64_t responses_sent = 0;
  uint64_t responses_received = 0;
  double first_request_unix_ms = 0;  // each left out when 0
  double last_request_unix_ms = 0;
  double first_response_unix_ms = 0;
  double last_response_unix_ms = 0;
};

struct HandshakePairTotals {
  std::map<std::string, uint64_t> by_state;
  std::map<std::string, uint64_t> by_candidate_kinds;
  uint64_t requests_sent = 0;
  uint64_t requests_received = 0;
  uint64_t responses_sent = 0;
  uint64_t responses_received = 0;
};

struct HandshakePairSummary {
  std::vector<HandshakePair> pairs;  // ranked, at most 16
  uint64_t omitted = 0;
  HandshakePairTotals totals;
  bool reported = false;  // at least one pair was found
};

struct HandshakeSnapshot {
  std::chrono::system_clock::time_point observed_at;
  std::string peer_state;
  std::string ice_state;
  std::string ice_gathering_state;
  std::string dtls_state;
  std::string sctp_state;
  std::string data_channel_state;  // empty without a data channel
  HandshakePairSummary summary;
};

// The first 8 bytes of SHA-256 over the log identifier, one zero byte and
// bytes, as 16 lowercase hexadecimal digits.
std::string handshakeReference(std::string_view log_id, std::string_view bytes);
// "host", "srflx", "prflx", "relay", else "unknown".
std::string handshakeCandidateKind(ice::CandidateType type);
// The report's candidate pairs ranked (selected, nominated, answered,
// in progress, requested, the rest; ties by identifier), the first 16
// listed, with totals over all of them.
HandshakePairSummary summarizeHandshakePairs(const webrtc::StatsReport& report, std::string_view selected_id,
                                             std::string_view log_id);
// The snapshot's log fields (JSON texts by key).
std::map<std::string, std::string> handshakeSnapshotFields(const HandshakeSnapshot& snapshot);

struct HandshakeVerdict {
  std::string phase;
  std::string outcome;
  std::string error_code;  // close only
  std::string reason;      // close only
};
// An operation's: cancelled/partial, timed_out/failure, applied/success,
// failed/failure.
HandshakeVerdict handshakeOperationVerdict(const Error& err);
// The close's, from the peer's terminal error and whether its channel
// opened.
HandshakeVerdict handshakeCloseVerdict(const Error& terminal, bool opened);

// One peer's observer; every field is atomic.
struct HandshakeObserver {
  std::atomic<bool> closing{false};
  std::atomic<uint64_t> candidates{0};
  std::atomic<uint64_t> localCandidates{0};
  std::atomic<uint64_t> transactions{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<std::shared_ptr<const HandshakeSnapshot>> latest;

  // One more detail record of a kind: allowed up to the limit, else counted
  // as dropped.
  bool allow(std::atomic<uint64_t>& counter) {
    if (counter.fetch_add(1) + 1 <= kHandshakeDetailLimit) return true;
    dropped.fetch_add(1);
    return false;
  }
};

// What the close record needs of the moment the close was asked for.
struct HandshakeCloseRequest {
  std::shared_ptr<const HandshakeSnapshot> latest;
  std::chrono::system_clock::time_point requested_at;
  uint64_t dropped = 0;
  std::string channel_state;
};

// The close record's fields (operation, event and verdict excepted).
std::map<std::string, std::string> handshakeCloseFields(const HandshakeCloseRequest& request);

}  // namespace brindlex::peer
