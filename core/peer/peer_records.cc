/*
 * Turns bridge commands from JSON into records, and records into the JSON of replies. Each decoder
 * hands its members to an object reader and returns the reader's verdict from Finish; nested
 * records go through their own decoders. The writers emit keys in a fixed order, and for each
 * member they decide whether an empty value is written or its key is dropped. Values are not
 * judged here, so limits and allowed words are left to the code that uses the records.
 */
#include "core/peer/peer_records.h"

#include "core/base/encoding.h"

namespace brindlex::peer {

namespace {

// Writes members without opening or closing an object, so that the same counters can stand alone
// or be the start of a larger flat object. Callers must have an object open.
void WriteObservationMembers(json::Writer& w, const PeerObservation& o) {
  w.Key("received_frames").Uint(o.received_frames)
      .Key("polled_frames").Uint(o.polled_frames)
      .Key("accepted_sends").Uint(o.accepted_sends)
      .Key("queued_events").Int(o.queued_events)
      .Key("polls_received").Uint(o.polls_received)
      .Key("polls_returned").Uint(o.polls_returned);
  // Presence decides, not the value: a retry flag of false is written, and only an unset one is
  // dropped.
  if (o.ice_phase_timeout_retry) w.Key("ice_phase_timeout_retry").Bool(*o.ice_phase_timeout_retry);
}

// For members whose absence means the same as an empty string. Members a reader can always expect,
// such as peer_id and state, are written directly instead.
void WriteIfNotEmpty(json::Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

}  // namespace

Error DecodeJson(const json::Value& v, PeerObservationContext& out) {
  json::ObjectReader r(v, "PeerObservationContext");
  r.Field("trace_id", out.trace_id).Field("device_id", out.device_id).Field("p2p_attempt_id", out.p2p_attempt_id);
  // A failure in any field surfaces only here, so out must not be relied on until this result has
  // been checked.
  return r.Finish();
}

Error DecodeJson(const json::Value& v, PreferenceScope& out) {
  json::ObjectReader r(v, "PreferenceScope");
  r.Field("account_id", out.account_id).Field("device_id", out.device_id);
  return r.Finish();
}

// Unknown keys are ignored. The acceptance condition is taken as any string; it is the peer owner
// that refuses one it can't isolate. ice_phase_peer_support and ice_phase are optional so that a
// missing key stays distinct from a given value, such as an explicit false.
Error DecodeJson(const json::Value& v, PeerConfig& out) {
  json::ObjectReader r(v, "PeerConfig");
  r.Field("ice_phase_authorization", out.ice_phase_authorization)
      .Field("ice_phase_peer_support", out.ice_phase_peer_support)
      .Field("ice_servers", out.ice_servers)
      .Field("cloud_instance_id", out.cloud_instance_id)
      .Field("config_revision", out.config_revision)
      .Field("acceptance_condition", out.acceptance_condition)
      .Field("relay_only", out.relay_only)
      .Field("observation_context", out.observation_context)
      .Field("ice_phase", out.ice_phase)
      .Field("preference_scope", out.preference_scope)
      .Field("preferred_turn_node", out.preferred_turn_node)
      .Field("connection_id", out.connection_id);
  return r.Finish();
}

// The number of nodes, their keys and their URLs are not checked here; SyncTURNProbe does that
// before it probes.
Error DecodeJson(const json::Value& v, TURNProbeInput& out) {
  json::ObjectReader r(v, "TURNProbeInput");
  r.Field("account_id", out.account_id)
      .Field("nodes", out.nodes)
      .Field("online", out.online)
      .Field("network_changed", out.network_changed)
      .Field("relay_failed", out.relay_failed);
  return r.Finish();
}

// Both keys are written at all times. A status without samples gives
// {"summary":null,"provisional":false}.
void WriteJson(json::Writer& w, const TURNProbeStatus& status) {
  w.BeginObject().Key("summary");
  protocol::WriteJson(w, status.summary);
  w.Key("provisional").Bool(status.provisional).EndObject();
}

void WriteJson(json::Writer& w, const PeerObservation& observation) {
  w.BeginObject();
  WriteObservationMembers(w, observation);
  w.EndObject();
}

void WriteJson(json::Writer& w, const PeerRuntimeObservation& o) {
  w.BeginObject();
  // Counters go straight into this object, not under a key of their own, which keeps the record
  // flat.
  WriteObservationMembers(w, o.observation);
  WriteIfNotEmpty(w, "trace_id", o.context.trace_id);
  WriteIfNotEmpty(w, "device_id", o.context.device_id);
  WriteIfNotEmpty(w, "p2p_attempt_id", o.context.p2p_attempt_id);
  w.Key("peer_id").String(o.peer_id)
      .Key("state").String(o.state)
      .Key("channel_state").String(o.channel_state)
      .Key("received_binary").Uint(o.received_binary)
      .Key("accepted_binary").Uint(o.accepted_binary)
      .Key("before_open_messages").Uint(o.before_open_messages)
      .Key("diagnostics_dropped").Uint(o.diagnostics_dropped);
  WriteIfNotEmpty(w, "local_candidate_kind", o.local_candidate_kind);
  WriteIfNotEmpty(w, "remote_candidate_kind", o.remote_candidate_kind);
  WriteIfNotEmpty(w, "error_summary", o.error_summary);
  // Written even when false, unlike the two times below, where 0 means unset and drops the key.
  w.Key("poll_pending").Bool(o.poll_pending);
  if (o.last_poll_received_unix_ms != 0) w.Key("last_poll_received_unix_ms").Int(o.last_poll_received_unix_ms);
  if (o.last_poll_returned_unix_ms != 0) w.Key("last_poll_returned_unix_ms").Int(o.last_poll_returned_unix_ms);
  w.EndObject();
}

void WriteJson(json::Writer& w, const BufferObservation& observation) {
  w.BeginObject().Key("sequence").Uint(observation.sequence).Key("bytes").Uint(observation.bytes);
  // The sequence and byte count are written even at 0; only the path can be missing.
  if (observation.native_path) {
    w.Key("native_path");
    protocol::WriteJson(w, *observation.native_path);
  }
  w.EndObject();
}

// The kind is not consulted: whatever is set gets written, so whoever fills the event must leave
// foreign members empty. A bare event gives {"kind":"closed"}.
void WriteJson(json::Writer& w, const PeerEvent& event) {
  w.BeginObject().Key("kind").String(event.kind);
  if (event.candidate) {
    w.Key("candidate");
    WriteJson(w, *event.candidate);
  }
  WriteIfNotEmpty(w, "state", event.state);
  WriteIfNotEmpty(w, "text", event.text);
  // Raw bytes need not be valid JSON text, hence base64: the bytes 00 FF become "AP8=".
  if (!event.data.empty()) w.Key("data").String(encoding::Base64Encode(event.data));
  // An empty binary message has no data key, so this flag alone tells it from an empty text
  // message.
  if (event.binary) w.Key("binary").Bool(true);
  // Tested for presence, so a buffer that has drained to 0 bytes is still reported.
  if (event.buffer) {
    w.Key("buffer");
    WriteJson(w, *event.buffer);
  }
  WriteIfNotEmpty(w, "error_summary", event.error_summary);
  if (event.native_path) {
    w.Key("native_path");
    protocol::WriteJson(w, *event.native_path);
  }
  WriteIfNotEmpty(w, "phase_signal", event.phase_signal);
  WriteIfNotEmpty(w, "phase_request_id", event.phase_request_id);
  if (event.phase_family != 0) w.Key("phase_family").Int(event.phase_family);
  if (event.before_open_messages != 0) w.Key("before_open_messages").Uint(event.before_open_messages);
  w.EndObject();
}

// Zero versions and a disabled phase are written out, so a reader need not tell missing from off.
void WriteJson(json::Writer& w, const P2PCapabilities& capabilities) {
  w.BeginObject()
      .Key("ice_phase_receiver_version").Int(capabilities.ice_phase_receiver_version)
      .Key("ice_path_fact_version").Int(capabilities.ice_path_fact_version)
      .Key("ice_phase_enabled").Bool(capabilities.ice_phase_enabled)
      .EndObject();
}

}  // namespace brindlex::peer
