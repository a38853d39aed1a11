/*
 * Converts the peer-to-peer records between JSON and their structs. Each decoder lists its members
 * to an ObjectReader and returns the result of Finish, so the caller has to check that Error
 * before relying on the output. The writers append to the Writer they are given and emit members
 * in a fixed order. Key names are spelled separately on both sides, so renaming one means changing
 * the decoder and the writer together.
 */
#include "core/protocol/p2p_records.h"

namespace brindlex::protocol {

Error DecodeJson(const json::Value& v, P2PNativePath& out) {
  json::ObjectReader r(v, "P2PNativePath");
  r.Field("owner", out.owner)
      .Field("revision", out.revision)
      .Field("generation", out.generation)
      .Field("family", out.family);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, P2PPathConfirmation& out) {
  json::ObjectReader r(v, "P2PPathConfirmation");
  // The nested path is decoded as a member of this record, so a wrong type inside it fails the
  // whole confirmation.
  r.Field("connection_id", out.connection_id).Field("sequence", out.sequence).Field("path", out.path);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, P2PICEPhaseDescription& out) {
  json::ObjectReader r(v, "P2PICEPhaseDescription");
  r.Field("direction", out.direction)
      .Field("mode", out.mode)
      .Field("reason", out.reason)
      .Field("result", out.result);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, P2PTurnNodeAddresses& out) {
  json::ObjectReader r(v, "P2PTurnNodeAddresses");
  r.Field("server_key", out.server_key).Field("urls", out.urls);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, P2PTurnRTTSample& out) {
  json::ObjectReader r(v, "P2PTurnRTTSample");
  r.Field("server_key", out.server_key)
      .Field("rtt_ms", out.rtt_ms)
      .Field("reachable", out.reachable)
      .Field("age_seconds", out.age_seconds);
  return r.Finish();
}

// Does not touch native_config_instance or native_config_revision, so a stamp already in the
// record stays as it was.
Error DecodeJson(const json::Value& v, P2PICEServer& out) {
  json::ObjectReader r(v, "P2PICEServer");
  r.Field("independent_node", out.independent_node)
      .Field("server_key", out.server_key)
      .Field("service_addresses", out.service_addresses)
      .Field("urls", out.urls)
      .Field("username", out.username)
      .Field("credential", out.credential)
      .Field("credential_expires_at_unix", out.credential_expires_at_unix);
  return r.Finish();
}

void WriteJson(json::Writer& w, const P2PNativePath& path) {
  w.BeginObject()
      .Key("owner").String(path.owner)
      .Key("revision").String(path.revision)
      .Key("generation").String(path.generation)
      .Key("family").Int(path.family)
      .EndObject();
}

void WriteJson(json::Writer& w, const P2PPathConfirmation& confirmation) {
  w.BeginObject()
      .Key("connection_id").String(confirmation.connection_id)
      .Key("sequence").String(confirmation.sequence)
      .Key("path");
  // Key has just announced a member, so its value must come next; the object may close only after
  // the nested path is complete.
  WriteJson(w, confirmation.path);
  w.EndObject();
}

void WriteJson(json::Writer& w, const P2PICEPhaseDescription& description) {
  w.BeginObject().Key("direction").String(description.direction).Key("mode").String(description.mode);
  if (!description.reason.empty()) w.Key("reason").String(description.reason);
  if (!description.result.empty()) w.Key("result").String(description.result);
  w.EndObject();
}

void WriteJson(json::Writer& w, const P2PTurnNodeAddresses& node) {
  // An empty list still gives "urls":[], so the member is present in either case.
  w.BeginObject().Key("server_key").String(node.server_key).Key("urls").BeginArray();
  for (const std::string& url : node.urls) w.String(url);
  w.EndArray().EndObject();
}

void WriteJson(json::Writer& w, const P2PTurnRTTSummary& summary) {
  if (summary.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const P2PTurnRTTSample& sample : summary) {
    // All four members are written whatever their values, so an unreachable node still shows
    // "reachable":false.
    w.BeginObject()
        .Key("server_key").String(sample.server_key)
        .Key("rtt_ms").Int(sample.rtt_ms)
        .Key("reachable").Bool(sample.reachable)
        .Key("age_seconds").Uint(sample.age_seconds)
        .EndObject();
  }
  w.EndArray();
}

void WriteJson(json::Writer& w, const P2PICEServer& server) {
  // Writes key and value together or not at all, so no key is left without its value.
  auto write_if_not_empty = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Key(key).String(value);
  };
  w.BeginObject();
  if (server.independent_node) w.Key("independent_node").Bool(true);
  write_if_not_empty("server_key", server.server_key);
  // Raw passes on the received text instead of rebuilding it from parsed members, which could
  // change its spelling.
  if (!server.service_addresses.empty()) w.Key("service_addresses").Raw(server.service_addresses.text);
  // Written even when empty, unlike its neighbours. A server holding just the URL stun:a becomes
  // {"urls":["stun:a"]}.
  w.Key("urls").BeginArray();
  for (const std::string& url : server.urls) w.String(url);
  w.EndArray();
  write_if_not_empty("username", server.username);
  write_if_not_empty("credential", server.credential);
  if (server.credential_expires_at_unix != 0) {
    w.Key("credential_expires_at_unix").Int(server.credential_expires_at_unix);
  }
  w.EndObject();
}

}  // namespace brindlex::protocol
