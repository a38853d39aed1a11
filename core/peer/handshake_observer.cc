/*
 * Condenses what is known of a peer's connection establishment into bounded log fields.
 * summarizeHandshakePairs ranks the candidate pairs of a statistics report and totals them; the
 * summary travels inside a HandshakeSnapshot, which handshakeSnapshotFields renders as JSON texts
 * by key. handshakeCloseFields starts from the last such snapshot, if there is one, and adds the
 * facts of the close. The verdict functions separately turn an error into a phase and outcome. The
 * functions keep no state between calls.
 */
#include "core/peer/handshake_observer.h"

#include <openssl/evp.h>

#include <algorithm>

#include "core/base/json.h"
#include "core/base/time.h"

namespace brindlex::peer {

namespace {

// Returns 0 for an unset time and for one before the epoch; WritePair takes 0 as absent and leaves
// the key out.
double UnixMillis(ice::Instant t) {
  if (t == ice::Instant{}) return 0;
  const double ms =
      std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// Values outside the listed states fall through to "unknown", so by_state has a key for them as
// well.
std::string PairState(ice::CandidatePairState state) {
  switch (state) {
    case ice::CandidatePairState::kSucceeded:
    case ice::CandidatePairState::kInProgress:
    case ice::CandidatePairState::kFailed:
    case ice::CandidatePairState::kWaiting:
      return std::string(ice::String(state));
  }
  return "unknown";
}

// Lower ranks are listed first and the first match wins: a pair both selected and nominated gets
// 0, and a failed pair that once received a response gets 2. A waiting pair with 3 requests sent
// and no response gets 4.
int Rank(const webrtc::CandidatePairReport& pair, bool selected, const std::string& state) {
  const ice::CandidatePairStats& s = pair.stats;
  if (selected) return 0;
  if (s.Nominated) return 1;
  if (s.ResponsesReceived > 0) return 2;
  // Compares with the text PairState took from ice::String, so a change of that spelling would
  // silently move these pairs to rank 4 or 5.
  if (state == "in-progress") return 3;
  if (s.RequestsSent > 0 || s.RequestsReceived > 0) return 4;
  return 5;
}

void WritePair(json::Writer& w, const HandshakePair& p) {
  w.BeginObject();
  w.Key("pair_ref").String(p.pair_ref);
  if (!p.local_kind.empty()) w.Key("local_kind").String(p.local_kind);
  if (!p.remote_kind.empty()) w.Key("remote_kind").String(p.remote_kind);
  w.Key("state").String(p.state);
  w.Key("nominated").Bool(p.nominated);
  w.Key("selected").Bool(p.selected);
  w.Key("requests_sent").Uint(p.requests_sent);
  w.Key("requests_received").Uint(p.requests_received);
  w.Key("responses_sent").Uint(p.responses_sent);
  w.Key("responses_received").Uint(p.responses_received);
  // Only times are dropped at 0. Counters and flags are written even when zero or false, so a
  // reader can tell that no request was sent.
  const auto stamp = [&](const char* key, double ms) {
    if (ms != 0) w.Key(key).Double(ms);
  };
  stamp("first_request_unix_ms", p.first_request_unix_ms);
  stamp("last_request_unix_ms", p.last_request_unix_ms);
  stamp("first_response_unix_ms", p.first_response_unix_ms);
  stamp("last_response_unix_ms", p.last_response_unix_ms);
  w.EndObject();
}

void WriteCounts(json::Writer& w, const std::map<std::string, uint64_t>& counts) {
  w.BeginObject();
  for (const auto& [key, count] : counts) w.Key(key).Uint(count);
  w.EndObject();
}

}  // namespace

// The same identifier gives the same reference within one log_id, so records can be matched
// without carrying the identifier itself.
std::string handshakeReference(std::string_view log_id, std::string_view bytes) {
  std::string input(log_id);
  // The separator keeps the two parts apart: without it "ab" with "c" would hash the same as "a"
  // with "bc".
  input.push_back('\0');
  input.append(bytes);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // High half first, so byte 0x0f becomes "0f" and the length stays fixed.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string handshakeCandidateKind(ice::CandidateType type) {
  switch (type) {
    case ice::CandidateType::kHost:
      return "host";
    case ice::CandidateType::kServerReflexive:
      return "srflx";
    case ice::CandidateType::kPeerReflexive:
      return "prflx";
    case ice::CandidateType::kRelay:
      return "relay";
    default:
      return "unknown";
  }
}

HandshakePairSummary summarizeHandshakePairs(const webrtc::StatsReport& report, std::string_view selected_id,
                                             std::string_view log_id) {
  // Local and remote candidates share one index, as a pair refers to both sides by identifier.
  std::map<std::string, std::string> kinds;
  for (const auto* list : {&report.local_candidates, &report.remote_candidates}) {
    for (const ice::CandidateStats& c : *list) kinds[c.ID] = handshakeCandidateKind(c.CandidateType);
  }
  const auto kind = [&](const std::string& id) {
    auto it = kinds.find(id);
    // An identifier not in the report gives an empty kind. The pair is still counted, for example
    // under "host/" when only its remote side is missing.
    return it == kinds.end() ? std::string() : it->second;
  };

  HandshakePairSummary out;
  struct Ranked {
    const webrtc::CandidatePairReport* pair;
    std::string state;
    bool selected;
    int rank;
  };
  std::vector<Ranked> ranked;
  for (const webrtc::CandidatePairReport& pair : report.candidate_pairs) {
    const ice::CandidatePairStats& s = pair.stats;
    const std::string state = PairState(s.State);
    // An empty selected_id means no selection, so it must not match a pair whose own identifier is
    // empty.
    const bool selected = !selected_id.empty() && pair.id == selected_id;
    // Totals are added before the listing limit applies, so they cover omitted pairs too.
    out.totals.by_state[state] += 1;
    out.totals.by_candidate_kinds[kind(s.LocalCandidateID) + "/" + kind(s.RemoteCandidateID)] += 1;
    out.totals.requests_sent += s.RequestsSent;
    out.totals.requests_received += s.RequestsReceived;
    out.totals.responses_sent += s.ResponsesSent;
    out.totals.responses_received += s.ResponsesReceived;
    // Holds a pointer into report, which stays valid because the ranking doesn't outlive this
    // call.
    ranked.push_back({&pair, state, selected, Rank(pair, selected, state)});
  }
  out.reported = !ranked.empty();
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    // std::sort doesn't keep the order of equal elements; the identifier makes the listing, and
    // which pairs are cut, repeatable.
    return a.pair->id < b.pair->id;
  });
  for (const Ranked& r : ranked) {
    // With 20 pairs the 16 best ranked are listed and omitted ends at 4.
    if (out.pairs.size() == kHandshakeListedPairs) {
      out.omitted += 1;
      continue;
    }
    const ice::CandidatePairStats& s = r.pair->stats;
    HandshakePair p;
    p.pair_ref = handshakeReference(log_id, r.pair->id);
    p.local_kind = kind(s.LocalCandidateID);
    p.remote_kind = kind(s.RemoteCandidateID);
    p.state = r.state;
    p.nominated = s.Nominated;
    p.selected = r.selected;
    p.requests_sent = s.RequestsSent;
    p.requests_received = s.RequestsReceived;
    p.responses_sent = s.ResponsesSent;
    p.responses_received = s.ResponsesReceived;
    p.first_request_unix_ms = UnixMillis(s.FirstRequestTimestamp);
    p.last_request_unix_ms = UnixMillis(s.LastRequestTimestamp);
    p.first_response_unix_ms = UnixMillis(s.FirstResponseTimestamp);
    p.last_response_unix_ms = UnixMillis(s.LastResponseTimestamp);
    out.pairs.push_back(std::move(p));
  }
  return out;
}

// Values are finished JSON: strings are quoted here while numbers, arrays and objects go in bare,
// so a caller must not quote them again.
std::map<std::string, std::string> handshakeSnapshotFields(const HandshakeSnapshot& s) {
  std::map<std::string, std::string> f;
  f["observed_at"] = json::Quoted(FormatRFC3339Nano(FromSystemClock(s.observed_at)));
  f["peer_state"] = json::Quoted(s.peer_state);
  f["ice_state"] = json::Quoted(s.ice_state);
  f["ice_gathering_state"] = json::Quoted(s.ice_gathering_state);
  f["dtls_state"] = json::Quoted(s.dtls_state);
  f["sctp_state"] = json::Quoted(s.sctp_state);
  f["data_channel_state"] = json::Quoted(s.data_channel_state);
  f["pair_stats_status"] = json::Quoted(s.summary.reported ? "reported" : "");
  json::Writer pairs;
  pairs.BeginArray();
  for (const HandshakePair& p : s.summary.pairs) WritePair(pairs, p);
  pairs.EndArray();
  f["candidate_pairs"] = pairs.Take();
  f["omitted_pair_count"] = std::to_string(s.summary.omitted);
  const HandshakePairTotals& t = s.summary.totals;
  json::Writer totals;
  totals.BeginObject();
  totals.Key("by_state");
  WriteCounts(totals, t.by_state);
  totals.Key("by_candidate_kinds");
  WriteCounts(totals, t.by_candidate_kinds);
  totals.Key("requests_sent").Uint(t.requests_sent);
  totals.Key("requests_received").Uint(t.requests_received);
  totals.Key("responses_sent").Uint(t.responses_sent);
  totals.Key("responses_received").Uint(t.responses_received);
  totals.EndObject();
  f["all_pair_totals"] = totals.Take();
  return f;
}

// Cancellation and timeout are tested before the general failure, which would otherwise absorb
// them.
HandshakeVerdict handshakeOperationVerdict(const Error& err) {
  if (!err) return {"applied", "success", "", ""};
  if (Is(err, ErrCancelled())) return {"cancelled", "partial", "", ""};
  if (Is(err, ErrTimeout())) return {"timed_out", "failure", "", ""};
  return {"failed", "failure", "", ""};
}

// A terminal error decides first, whatever opened says. Only timeouts and other failures carry an
// error code and reason; cancellation leaves both empty.
HandshakeVerdict handshakeCloseVerdict(const Error& terminal, bool opened) {
  if (terminal) {
    if (Is(terminal, ErrCancelled())) return {"cancelled", "partial", "", ""};
    if (Is(terminal, ErrTimeout())) {
      return {"timed_out", "failure", "native_handshake_timed_out", "handshake_timed_out"};
    }
    return {"failed", "failure", "native_handshake_failed", "handshake_failed"};
  }
  if (opened) return {"completed", "success", "", ""};
  // Closed without an error before the channel opened: nothing was achieved and nothing failed.
  return {"cancelled", "noop", "", ""};
}

std::map<std::string, std::string> handshakeCloseFields(const HandshakeCloseRequest& request) {
  std::map<std::string, std::string> f;
  if (request.latest) {
    // Replaces the whole map, so it has to come before the close's own fields are added.
    f = handshakeSnapshotFields(*request.latest);
    f["snapshot_status"] = json::Quoted("last_pre_close");
    // Whole milliseconds, cut rather than rounded: 1234.9 ms gives 1234. Both times come from the
    // system clock, so a clock set back in between can make the age negative.
    f["snapshot_age_ms"] = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(request.requested_at - request.latest->observed_at)
            .count());
  } else {
    // Without a snapshot there is no age and no state or pair field; this status tells a reader
    // why.
    f["snapshot_status"] = json::Quoted("unavailable");
  }
  f["close_requested_at"] = json::Quoted(FormatRFC3339Nano(FromSystemClock(request.requested_at)));
  f["dropped_detail_count"] = std::to_string(request.dropped);
  f["channel_state_at_close_request"] = json::Quoted(request.channel_state);
  return f;
}

}  // namespace brindlex::peer
