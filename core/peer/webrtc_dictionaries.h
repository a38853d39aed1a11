// The three W3C WebRTC dictionaries that bridge commands and peer events
// carry: a session description, an ICE candidate and the offer options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/base/json.h"

namespace brindlex::peer {

// {type, sdp}; type is "offer", "pranswer", "answer" or "rollback", judged by
// the peer that receives it, not by the decoder.
struct SessionDescription {
  std::string type;
  std::string sdp;
};

// {candidate, sdpMid, sdpMLineIndex, usernameFragment}; the last three are
// written as null when absent.
struct ICECandidateInit {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

// Its members are matched by name without regard to letter case, as the
// WebRTC stack that receives the options does.
struct OfferOptions {
  bool VoiceActivityDetection = false;
  bool ICETricklingSupported = false;
  bool ICERestart = false;
};

Error DecodeJson(const json::Value& v, SessionDescription& out);
Error DecodeJson(const json::Value& v, ICECandidateInit& out);
Error DecodeJson(const json::Value& v, OfferOptions& out);

void WriteJson(json::Writer& w, const SessionDescription& description);
void WriteJson(json::Writer& w, const ICECandidateInit& candidate);

}  // namespace brindlex::peer
