// The statistics records of a candidate pair and of a candidate.
#pragma once

#include <cstdint>
#include <string>

#include "core/ice/candidate.h"
#include "core/ice/candidate_pair.h"

namespace brindlex::ice {

struct CandidatePairStats {
  Instant Timestamp;
  std::string LocalCandidateID;
  std::string RemoteCandidateID;
  CandidatePairState State = CandidatePairState::kWaiting;
  bool Nominated = false;
  uint32_t PacketsSent = 0;
  uint32_t PacketsReceived = 0;
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
  Instant LastPacketSentTimestamp;
  Instant LastPacketReceivedTimestamp;
  Instant FirstRequestTimestamp;
  Instant LastRequestTimestamp;
  Instant FirstResponseTimestamp;
  Instant LastResponseTimestamp;
  Instant FirstRequestReceivedTimestamp;
  Instant LastRequestReceivedTimestamp;
  double TotalRoundTripTime = 0;    // seconds
  double CurrentRoundTripTime = 0;  // seconds
  double AvailableOutgoingBitrate = 0;
  double AvailableIncomingBitrate = 0;
  uint32_t CircuitBreakerTriggerCount = 0;
  uint64_t RequestsReceived = 0;
  uint64_t RequestsSent = 0;
  uint64_t ResponsesReceived = 0;
  uint64_t ResponsesSent = 0;
  uint64_t RetransmissionsReceived = 0;
  uint64_t RetransmissionsSent = 0;
  uint64_t ConsentRequestsSent = 0;
  Instant ConsentExpiredTimestamp;
  // Data packets a socket failed to send (closed-pipe failures excepted).
  uint64_t PacketsDiscardedOnSend = 0;
  uint64_t BytesDiscardedOnSend = 0;
};

struct CandidateStats {
  Instant Timestamp;
  std::string ID;
  ice::NetworkType NetworkType = ice::NetworkType::kUnspecified;
  std::string IP;
  int Port = 0;
  ice::CandidateType CandidateType = ice::CandidateType::kUnspecified;
  uint32_t Priority = 0;
  std::string URL;
  std::string RelayProtocol;
  bool Deleted = false;
};

// A pair's record at `now`, round-trip times in seconds.
CandidatePairStats MakeCandidatePairStats(const CandidatePair& pair, Instant now);
// A candidate's record at `now`; the relay protocol only for a relay candidate.
CandidateStats MakeCandidateStats(const Candidate& candidate, Instant now);

}  // namespace brindlex::ice
