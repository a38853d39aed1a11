// The peer-to-peer records that cross the bridge unchanged: the native path
// facts and their heartbeat confirmation, the address-family phase
// description, the TURN nodes to measure with their round-trip summary, and
// the STUN and TURN servers offered to a peer.
// Decoding follows the core's JSON rules (absent or null members stay empty,
// a wrong type fails the record); writing keeps the members' order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace brindlex::protocol {

// The native path that carries a peer's traffic; compared member by member.
struct P2PNativePath {
  std::string owner;
  std::string revision;
  std::string generation;
  int32_t family = 0;  // 4 or 6

  friend bool operator==(const P2PNativePath&, const P2PNativePath&) = default;
};

// A heartbeat's confirmation of a native path.
struct P2PPathConfirmation {
  std::string connection_id;
  std::string sequence;
  P2PNativePath path;

  friend bool operator==(const P2PPathConfirmation&, const P2PPathConfirmation&) = default;
};

// The address-family phase that a session description announces.
struct P2PICEPhaseDescription {
  std::string direction;
  std::string mode;    // "v4-first", "v6-reuse" or "v6-fallback"
  std::string reason;  // left out when empty
  std::string result;  // left out when empty

  friend bool operator==(const P2PICEPhaseDescription&, const P2PICEPhaseDescription&) = default;
};

// One TURN node to measure.
struct P2PTurnNodeAddresses {
  std::string server_key;
  std::vector<std::string> urls;

  friend bool operator==(const P2PTurnNodeAddresses&, const P2PTurnNodeAddresses&) = default;
};

// One measured round trip to a TURN node.
struct P2PTurnRTTSample {
  std::string server_key;
  int64_t rtt_ms = 0;
  bool reachable = false;
  uint32_t age_seconds = 0;

  friend bool operator==(const P2PTurnRTTSample&, const P2PTurnRTTSample&) = default;
};

// Written as null when it holds no sample.
using P2PTurnRTTSummary = std::vector<P2PTurnRTTSample>;

// One STUN or TURN server offered to a peer.
struct P2PICEServer {
  bool independent_node = false;  // left out when false
  std::string server_key;         // left out when empty
  // Stamped from the peer's configuration; never read from or written to JSON.
  std::string native_config_instance;
  int64_t native_config_revision = 0;
  json::RawMessage service_addresses;  // exact text as received; left out when absent
  std::vector<std::string> urls;
  std::string username;                    // left out when empty
  std::string credential;                  // left out when empty
  int64_t credential_expires_at_unix = 0;  // left out when 0
};

Error DecodeJson(const json::Value& v, P2PNativePath& out);
Error DecodeJson(const json::Value& v, P2PPathConfirmation& out);
Error DecodeJson(const json::Value& v, P2PICEPhaseDescription& out);
Error DecodeJson(const json::Value& v, P2PTurnNodeAddresses& out);
Error DecodeJson(const json::Value& v, P2PTurnRTTSample& out);
Error DecodeJson(const json::Value& v, P2PICEServer& out);

void WriteJson(json::Writer& w, const P2PNativePath& path);
void WriteJson(json::Writer& w, const P2PPathConfirmation& confirmation);
void WriteJson(json::Writer& w, const P2PICEPhaseDescription& description);
void WriteJson(json::Writer& w, const P2PTurnNodeAddresses& node);
void WriteJson(json::Writer& w, const P2PTurnRTTSummary& summary);
void WriteJson(json::Writer& w, const P2PICEServer& server);

}  // namespace brindlex::protocol
