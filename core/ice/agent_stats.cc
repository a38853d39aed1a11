#include "core/ice/agent_stats.h"

namespace brindlex::ice {
namespace {

double Seconds(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace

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
  if (auto* relay = dynamic_cast<const CandidateRelay*>(&candidate)) s.RelayProtocol = relay->RelayProtocol();
  return s;
}

}  // namespace brindlex::ice
