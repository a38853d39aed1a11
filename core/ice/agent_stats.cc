/*
 * Turns live candidate pairs and candidates into plain statistics records. The two Make functions
 * copy one object each, and the Agent methods call them inside a task given to the agent's loop,
 * so the check list and candidate tables are read there and not on the caller's thread. Each
 * method fills a local result from the task and reads it once Run() has returned. If Run() reports
 * an error, the method logs it and returns an empty result, so callers can't tell failure from
 * having nothing to report by the value alone.
 */
#include "core/ice/agent_stats.h"

#include "core/ice/agent.h"

namespace brindlex::ice {
namespace {

// Whole seconds and the remainder are converted separately, which keeps precision for long
// durations whose nanosecond count exceeds what a double holds exactly. For example, 2,500,000,000
// ns gives 2 + 0.5 = 2.5. Both parts truncate toward zero, so negative durations also add up
// correctly.
double Seconds(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace

// Both ends of the pair must be set, as their IDs are read unconditionally. Fields not assigned
// here, such as the bitrates and retransmission counts, keep their zero defaults.
CandidatePairStats MakeCandidatePairStats(const CandidatePair& pair, Instant now) {
  CandidatePairStats s;
  s.Timestamp = now;
  s.LocalCandidateID = pair.Local->ID();
  s.RemoteCandidateID = pair.Remote->ID();
  s.State = pair.state;
  s.Nominated = pair.nominated;
  s.PacketsSent = pair.PacketsSent();
  s.PacketsReceived = pair.PacketsReceived();
  s.BytesSent = pair.BytesSent();
  s.BytesReceived = pair.BytesReceived();
  s.LastPacketSentTimestamp = pair.LastPacketSentAt();
  s.LastPacketReceivedTimestamp = pair.LastPacketReceivedAt();
  s.FirstRequestTimestamp = pair.FirstRequestSentAt();
  s.LastRequestTimestamp = pair.LastRequestSentAt();
  s.FirstResponseTimestamp = pair.FirstResponseReceivedAt();
  s.LastResponseTimestamp = pair.LastResponseReceivedAt();
  s.FirstRequestReceivedTimestamp = pair.FirstRequestReceivedAt();
  s.LastRequestReceivedTimestamp = pair.LastRequestReceivedAt();
  s.TotalRoundTripTime = Seconds(pair.TotalRoundTripTime());
  s.CurrentRoundTripTime = Seconds(pair.CurrentRoundTripTime());
  s.RequestsReceived = pair.RequestsReceived();
  s.RequestsSent = pair.RequestsSent();
  s.ResponsesReceived = pair.ResponsesReceived();
  s.ResponsesSent = pair.ResponsesSent();
  s.PacketsDiscardedOnSend = pair.PacketsDiscardedOnSend();
  s.BytesDiscardedOnSend = pair.BytesDiscardedOnSend();
  return s;
}

CandidateStats MakeCandidateStats(const Candidate& candidate, Instant now) {
  CandidateStats s;
  s.Timestamp = now;
  s.ID = candidate.ID();
  s.NetworkType = candidate.NetworkType();
  s.IP = candidate.Address();
  s.Port = candidate.Port();
  s.CandidateType = candidate.Type();
  s.Priority = candidate.Priority();
  // The relay protocol exists only on the relay subclass, so other candidates leave the string
  // empty.
  if (auto* relay = dynamic_cast<const CandidateRelay*>(&candidate)) s.RelayProtocol = relay->RelayProtocol();
  return s;
}

std::vector<CandidatePairStats> Agent::GetCandidatePairsStats() {
  std::vector<CandidatePairStats> out;
  Error err = loop->Run(Context::Background(), [&] {
    // One timestamp is taken for the whole pass, so the records of one call can be compared with
    // each other.
    const Instant now = std::chrono::system_clock::now();
    for (const auto& pair : checklist) out.push_back(MakeCandidatePairStats(*pair, now));
    // A retained relay pair is in no check list after the restart.
    if (checkingRelayReplacement()) out.push_back(MakeCandidatePairStats(*getSelectedPair(), now));
  });
  if (err) {
    log->Errorf("Failed to get candidate pairs stats: {}", err.text());
    return {};
  }
  return out;
}

// Returns nullopt both when no pair is selected and when the loop refuses the task; only the
// second case is logged.
std::optional<CandidatePairStats> Agent::GetSelectedCandidatePairStats() {
  std::optional<CandidatePairStats> out;
  Error err = loop->Run(Context::Background(), [&] {
    auto pair = getSelectedPair();
    if (!pair) return;
    const CandidatePairStats full = MakeCandidatePairStats(*pair, std::chrono::system_clock::now());
    // Only a subset of the full record is handed out. The request timestamps and counters, for
    // instance, stay at their defaults here even when the pair has values; use
    // GetCandidatePairsStats() for those.
    CandidatePairStats s;
    s.Timestamp = full.Timestamp;
    s.LocalCandidateID = full.LocalCandidateID;
    s.RemoteCandidateID = full.RemoteCandidateID;
    s.State = full.State;
    s.Nominated = full.Nominated;
    s.PacketsSent = full.PacketsSent;
    s.PacketsReceived = full.PacketsReceived;
    s.BytesSent = full.BytesSent;
    s.BytesReceived = full.BytesReceived;
    s.LastPacketSentTimestamp = full.LastPacketSentTimestamp;
    s.LastPacketReceivedTimestamp = full.LastPacketReceivedTimestamp;
    s.TotalRoundTripTime = full.TotalRoundTripTime;
    s.CurrentRoundTripTime = full.CurrentRoundTripTime;
    s.ResponsesReceived = full.ResponsesReceived;
    out = s;
  });
  if (err) {
    log->Errorf("Failed to get selected candidate pair stats: {}", err.text());
    return std::nullopt;
  }
  return out;
}

std::vector<CandidateStats> Agent::getCandidatesStats(bool local) {
  std::vector<CandidateStats> out;
  Error err = loop->Run(Context::Background(), [&] {
    const Instant now = std::chrono::system_clock::now();
    // While a relay replacement is being checked, the selected pair's candidate is reported first,
    // ahead of the table entries.
    if (checkingRelayReplacement()) {
      auto selected = getSelectedPair();
      CandidateStats s = MakeCandidateStats(local ? *selected->Local : *selected->Remote, now);
      // The relay protocol is reported for local candidates only, so it is blanked for remote ones
      // here and in the loop below.
      if (!local) s.RelayProtocol.clear();
      out.push_back(s);
    }
    for (const auto& [type, list] : local ? localCandidates : remoteCandidates) {
      for (const auto& c : list) {
        CandidateStats s = MakeCandidateStats(*c, now);
        if (!local) s.RelayProtocol.clear();
        out.push_back(s);
      }
    }
  });
  if (err) {
    log->Errorf("Failed to get candidate pair stats: {}", err.text());
    return {};
  }
  return out;
}

}  // namespace brindlex::ice
