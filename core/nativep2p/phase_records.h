// Numbered phase records: their wire text, their fingerprints, and the
// per-family book of the remote side's records (accepted in any order,
// applied strictly in sequence, completed by "gather-done"). Pure data and
// functions; the phase session guards a book with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/ice/agent.h"
#include "core/ice/candidate.h"
#include "core/protocol/p2p_phase_readers.h"

namespace brindlex::nativep2p {

// Held-back local candidates, held-back received messages and pending remote
// records of one family are each bounded by this many entries.
inline constexpr size_t kPhaseQueueBudget = 64;
// Remote candidate records accepted over a whole session, both families
// together: past this the agent would refuse the candidates anyway, so the
// records (and their fingerprints) stop growing here.
inline constexpr size_t kPhaseRecordBudget = ice::kMaxRemoteCandidatesPerGeneration;

// The remote side's candidate records of one family.
struct phaseRemote {
  uint64_t next = 1;                                            // next number to apply
  std::optional<uint64_t> last;                                 // announced by "gather-done"
  std::map<uint64_t, protocol::P2PICEPhaseSignal> pending;      // accepted, not applied
  std::map<uint64_t, std::string> seen;                         // fingerprint per accepted number
};

// The message text of a record: the record under its field, then the
// candidate fields; empty optional keys are left out.
std::string phaseMessageText(const protocol::P2PICEPhaseSignal& signal);

// A sequence text ("007" is 7) as a number.
Result<uint64_t> parsePhaseSequence(std::string_view text);

// Lower-case hex SHA-256 of the message rewritten with seq as plain decimal,
// so the same record numbered "007" and "7" has one fingerprint.
std::string phaseFingerprint(protocol::P2PICEPhaseSignal signal, uint64_t seq);

// The address family a candidate belongs to: 6 for UDP6/TCP6, 4 otherwise;
// 0 for a multicast DNS name, which fits either family.
int phaseCandidateFamily(const ice::Candidate& candidate);

// Accepts candidate record seq with its fingerprint into remote. A repeat
// (same number, same fingerprint) succeeds without effect. session_records is
// the number of records accepted in the whole session so far.
Error acceptRemoteCandidate(phaseRemote& remote, uint64_t seq, const std::string& fingerprint,
                            protocol::P2PICEPhaseSignal signal, size_t session_records);
// Accepts "gather-done" announcing last as the remote side's last number.
Error acceptRemoteDone(phaseRemote& remote, uint64_t last);
// The record numbered next, when it has arrived; none while a gap waits.
const protocol::P2PICEPhaseSignal* nextRemote(const phaseRemote& remote);
// The record numbered next was applied: it leaves pending, next moves on.
void markRemoteApplied(phaseRemote& remote);
// Every announced candidate has been applied.
bool remoteComplete(const phaseRemote& remote);

}  // namespace brindlex::nativep2p
