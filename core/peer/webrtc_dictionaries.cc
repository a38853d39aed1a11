#include "core/peer/webrtc_dictionaries.h"

namespace brindlex::peer {

Error DecodeJson(const json::Value& v, SessionDescription& out) {
  json::ObjectReader r(v, "SessionDescription");
  r.Field("type", out.type).Field("sdp", out.sdp);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, ICECandidateInit& out) {
  json::ObjectReader r(v, "ICECandidateInit");
  r.Field("candidate", out.candidate)
      .Field("sdpMid", out.sdpMid)
      .Field("sdpMLineIndex", out.sdpMLineIndex)
      .Field("usernameFragment", out.usernameFragment);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, OfferOptions& out) {
  json::ObjectReader r(v, "OfferOptions", json::ObjectReader::Options{.fold_case = true});
  r.Field("VoiceActivityDetection", out.VoiceActivityDetection)
      .Field("ICETricklingSupported", out.ICETricklingSupported)
      .Field("ICERestart", out.ICERestart);
  return r.Finish();
}

void WriteJson(json::Writer& w, const SessionDescription& description) {
  w.BeginObject().Key("type").String(description.type).Key("sdp").String(description.sdp).EndObject();
}

void WriteJson(json::Writer& w, const ICECandidateInit& candidate) {
  w.BeginObject().Key("candidate").String(candidate.candidate);
  w.Key("sdpMid");
  candidate.sdpMid ? w.String(*candidate.sdpMid) : w.Null();
  w.Key("sdpMLineIndex");
  candidate.sdpMLineIndex ? w.Uint(*candidate.sdpMLineIndex) : w.Null();
  w.Key("usernameFragment");
  candidate.usernameFragment ? w.String(*candidate.usernameFragment) : w.Null();
  w.EndObject();
}

}  // namespace brindlex::peer
