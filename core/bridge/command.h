// The bridge command: one JSON object per DesktopCall, decoded once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/http/http_owner.h"
#include "core/peer/peer_records.h"
#include "core/peer/webrtc_dictionaries.h"
#include "core/protocol/p2p_records.h"

namespace brindlex::bridge {

// Keys not listed are ignored; an absent or null key leaves its zero value;
// a key of the wrong JSON type fails the whole command. The optional members
// keep "absent" apart from a present zero.
struct Command {
  std::string credential_scope;
  uint64_t document_epoch = 0;
  std::string operation;
  std::string config_path;
  http::HTTPRequest request;
  std::string request_id;
  std::string environment;
  uint64_t generation = 0;
  protocol::P2PPathConfirmation path_confirmation;
  std::optional<protocol::P2PICEPhaseDescription> written_phase;
  std::string phase_signal;
  protocol::P2PICEPhaseDescription phase_description;
  std::string phase_request_id;
  std::string phase_sdp;
  std::optional<bool> ice_phase_peer_support;
  std::string peer_id;
  peer::TURNProbeInput turn_probe;
  peer::PeerConfig peer_config;
  std::optional<peer::OfferOptions> offer_options;
  std::string label;
  peer::SessionDescription description;
  peer::ICECandidateInit candidate;
  std::string text;
  std::string data;  // base64, decoded by the peer that sends it
  bool binary = false;
  std::vector<json::RawMessage> records;
  bool emergency = false;
  std::map<std::string, uint64_t> frontend;
  std::string source_error_summary;
  std::optional<int64_t> shutdown_budget_ms;
  json::RawMessage update;             // decoded by the "update_" operations
  json::RawMessage service_bootstrap;  // decoded by the "service_bootstrap_" operations
};

// Decodes one command text. JSON null is an empty command. The failure is
// the reader's own message, which names a position or a field but never
// repeats the text.
Error DecodeCommand(std::string_view text, Command& out);

}  // namespace brindlex::bridge
