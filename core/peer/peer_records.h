// The records that cross the bridge for peer connections: the peer
// configuration and the TURN probe input that commands carry, and the
// observations, events and capabilities that replies carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/peer/webrtc_dictionaries.h"
#include "core/protocol/p2p_records.h"

namespace brindlex::peer {

// The offered servers are the protocol's record.
using protocol::P2PICEServer;

// Identifiers for logs and observations, each left out when empty.
struct PeerObservationContext {
  std::string trace_id;
  std::string device_id;
  std::string p2p_attempt_id;
};

// The scope of a remembered successful path; its cloud member is the peer
// owner's cloud origin, never read from JSON.
struct PreferenceScope {
  std::string account_id;
  std::string device_id;
};

// The "peer_config" of a bridge command. Every member may be missing.
struct PeerConfig {
  std::string ice_phase_authorization;
  std::optional<bool> ice_phase_peer_support;
  std::vector<P2PICEServer> ice_servers;
  std::string cloud_instance_id;
  int64_t config_revision = 0;
  std::string acceptance_condition;  // empty, "A", "B" or "C"
  bool relay_only = false;
  PeerObservationContext observation_context;
  std::optional<protocol::P2PICEPhaseDescription> ice_phase;
  PreferenceScope preference_scope;
  std::string preferred_turn_node;
  std::string connection_id;
};

// The "turn_probe" of a bridge command.
struct TURNProbeInput {
  std::string account_id;
  std::vector<protocol::P2PTurnNodeAddresses> nodes;
  bool online = false;
  bool network_changed = false;
  bool relay_failed = false;
};

// The answer of "p2p_turn_probe".
struct TURNProbeStatus {
  protocol::P2PTurnRTTSummary summary;  // null when empty
  bool provisional = false;
};

// A peer's counters, the answer of "p2p_close".
struct PeerObservation {
  uint64_t received_frames = 0;
  uint64_t polled_frames = 0;
  uint64_t accepted_sends = 0;
  int64_t queued_events = 0;
  uint64_t polls_received = 0;
  uint64_t polls_returned = 0;
  std::optional<bool> ice_phase_timeout_retry;  // left out when absent
};

// One live peer, as "test_peer_observation" lists it: one flat object.
struct PeerRuntimeObservation {
  PeerObservation observation;
  PeerObservationContext context;
  std::string peer_id;
  std::string state;
  std::string channel_state;
  uint64_t received_binary = 0;
  uint64_t accepted_binary = 0;
  uint64_t before_open_messages = 0;
  uint64_t diagnostics_dropped = 0;
  std::string local_candidate_kind;   // left out when empty
  std::string remote_candidate_kind;  // left out when empty
  std::string error_summary;          // left out when empty
  bool poll_pending = false;
  int64_t last_poll_received_unix_ms = 0;  // left out when 0
  int64_t last_poll_returned_unix_ms = 0;  // left out when 0
};

// The answer of "p2p_send" and the payload of a "buffer" event.
struct BufferObservation {
  uint64_t sequence = 0;
  uint64_t bytes = 0;
  std::optional<protocol::P2PNativePath> native_path;  // left out when absent
};

// The answer of "p2p_poll". Every member but kind is left out when empty.
struct PeerEvent {
  std::string kind;
  std::optional<ICECandidateInit> candidate;
  std::string state;
  std::string text;
  std::string data;  // raw bytes, written as padded standard base64
  bool binary = false;
  std::optional<BufferObservation> buffer;
  std::string error_summary;
  std::optional<protocol::P2PNativePath> native_path;
  std::string phase_signal;
  std::string phase_request_id;
  int32_t phase_family = 0;
  uint64_t before_open_messages = 0;
};

// The answer of "p2p_capabilities".
struct P2PCapabilities {
  int64_t ice_phase_receiver_version = 0;
  int64_t ice_path_fact_version = 0;
  bool ice_phase_enabled = false;
};

Error DecodeJson(const json::Value& v, PeerObservationContext& out);
Error DecodeJson(const json::Value& v, PreferenceScope& out);
Error DecodeJson(const json::Value& v, PeerConfig& out);
Error DecodeJson(const json::Value& v, TURNProbeInput& out);

void WriteJson(json::Writer& w, const TURNProbeStatus& status);
void WriteJson(json::Writer& w, const PeerObservation& observation);
void WriteJson(json::Writer& w, const PeerRuntimeObservation& observation);
void WriteJson(json::Writer& w, const BufferObservation& observation);
void WriteJson(json::Writer& w, const PeerEvent& event);
void WriteJson(json::Writer& w, const P2PCapabilities& capabilities);

}  // namespace brindlex::peer
