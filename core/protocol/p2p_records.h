// The peer-to-peer records that cross the bridge unchanged: the native path
// facts and their heartbeat confirmation, the address-family phase
// description, and the TURN nodes to measure with their round-trip summary.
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

Error DecodeJson(const json::Value& v, P2PNativePath& out);
Error DecodeJson(const json::Value& v, P2PPathConfirmation& out);
Error DecodeJson(const json::Value& v, P2PICEPhaseDescription& out);
Error DecodeJson(const json::Value& v, P2PTurnNodeAddresses& out);
Error DecodeJson(const json::Value& v, P2PTurnRTTSample& out);

void WriteJson(json::Writer& w, const P2PNativePath& path);
void WriteJson(json::Writer& w, const P2PPathConfirmation& confirmation);
void WriteJson(json::Writer& w, const P2PICEPhaseDescription& description);
void WriteJson(json::Writer& w, const P2PTurnNodeAddresses& node);
void WriteJson(json::Writer& w, const P2PTurnRTTSummary& summary);

}  // namespace brindlex::protocol
