/*
 * Turns phase records into text and fingerprints, and keeps one family's remote candidates in
 * order. A received number is parsed, the message is fingerprinted under that number, and
 * acceptRemoteCandidate enters both in the phaseRemote book. The caller then alternates nextRemote
 * and markRemoteApplied until a gap or the end, and remoteComplete compares the progress with the
 * number given to acceptRemoteDone. All state lives in the book passed in, and nothing here locks
 * it.
 */
#include "core/nativep2p/phase_records.h"

#include <openssl/evp.h>

#include <charconv>

#include "core/base/json.h"
#include "core/ice/networktype.h"
#include "core/protocol/contracts.h"

namespace brindlex::nativep2p {

// The key order is fixed, and phaseFingerprint hashes this text, so a change of order or of the
// keys left out changes every fingerprint.
std::string phaseMessageText(const protocol::P2PICEPhaseSignal& signal) {
  const protocol::P2PICEPhaseRecord& record = signal.phase;
  json::Writer w;
  w.BeginObject().Key(protocol::P2PICEPhaseSchema().RecordField).BeginObject();
  w.Key("v").Int(record.version).Key("op").String(record.operation);
  if (record.family != 0) w.Key("family").Int(record.family);
  if (!record.sequence.empty()) w.Key("seq").String(record.sequence);
  if (!record.last_sequence.empty()) w.Key("last_seq").String(record.last_sequence);
  if (!record.reason.empty()) w.Key("reason").String(record.reason);
  if (!record.result.empty()) w.Key("result").String(record.result);
  w.EndObject();
  if (!signal.candidate.empty()) w.Key("candidate").String(signal.candidate);
  // Presence decides, not the value: an empty mid or an index of 0 is still written.
  if (signal.sdp_mid) w.Key("sdpMid").String(*signal.sdp_mid);
  if (signal.sdp_mline_index) w.Key("sdpMLineIndex").Uint(*signal.sdp_mline_index);
  w.EndObject();
  return w.Take();
}

Result<uint64_t> parsePhaseSequence(std::string_view text) {
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "7x" is caught by the end
  // pointer, and a number beyond 64 bits by ec. The empty check stands first because front() needs
  // a character.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || text.front() == '-') {
    return Fail(NewError("invalid ICE phase sequence \"" + std::string(text.substr(0, 32)) + "\""));
  }
  return value;
}

// Takes the signal by value, so renumbering it leaves the caller's record as it was.
std::string phaseFingerprint(protocol::P2PICEPhaseSignal signal, uint64_t seq) {
  signal.phase.sequence = std::to_string(seq);
  const std::string text = phaseMessageText(signal);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

int phaseCandidateFamily(const ice::Candidate& candidate) {
  if (candidate.Address().ends_with(".local")) return 0;
  const ice::NetworkType type = candidate.NetworkType();
  return type == ice::NetworkType::kUDP6 || type == ice::NetworkType::kTCP6 ? 6 : 4;
}

Error acceptRemoteCandidate(phaseRemote& remote, uint64_t seq, const std::string& fingerprint,
                            protocol::P2PICEPhaseSignal signal, size_t session_records) {
  // Looked up before the completion and budget checks, so a repeat still succeeds after
  // "gather-done" or with a full book.
  if (auto known = remote.seen.find(seq); known != remote.seen.end()) {
    if (known->second == fingerprint) return Error();
    return NewError("conflicting ICE phase candidate sequence");
  }
  if (remote.last && seq > *remote.last) return NewError("ICE candidate follows its phase completion");
  if (remote.pending.size() >= kPhaseQueueBudget) return NewError("ICE phase candidate queue exceeds its existing budget");
  if (session_records >= kPhaseRecordBudget) return NewError("ICE phase candidate records exceed the session budget");
  // seen keeps the number after the record is applied, while pending gives it up; that is how late
  // repeats are recognised.
  remote.seen.emplace(seq, fingerprint);
  remote.pending.emplace(seq, std::move(signal));
  return Error();
}

Error acceptRemoteDone(phaseRemote& remote, uint64_t last) {
  if (remote.last) {
    if (*remote.last == last) return Error();
    return NewError("conflicting ICE phase completion");
  }
  // next - 1 is the highest number applied. With next at 3, a last of 1 is refused and 2 is
  // accepted; a new book accepts 0.
  if (last < remote.next - 1) return NewError("ICE phase completion precedes an applied candidate");
  if (!remote.pending.empty() && remote.pending.rbegin()->first > last) {
    return NewError("ICE phase completion excludes a queued candidate");
  }
  remote.last = last;
  return Error();
}

// The pointer leads into pending, so markRemoteApplied makes it invalid.
const protocol::P2PICEPhaseSignal* nextRemote(const phaseRemote& remote) {
  auto found = remote.pending.find(remote.next);
  return found == remote.pending.end() ? nullptr : &found->second;
}

// Call only after nextRemote returned a record; during a gap it would step over the missing
// number.
void markRemoteApplied(phaseRemote& remote) {
  remote.pending.erase(remote.next);
  ++remote.next;
}

bool remoteComplete(const phaseRemote& remote) { return remote.last && remote.next == *remote.last + 1; }

}  // namespace brindlex::nativep2p
