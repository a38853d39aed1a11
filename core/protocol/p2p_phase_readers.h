// Readers and validators of the peer-to-peer records that arrive from the
// remote peer or the front-end: the phase attribute of a session
// description, phase signalling messages, native path facts, TURN
// configuration snapshots and round-trip summaries. Pure functions; the
// lists and limits come from the loaded phase contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/protocol/p2p_records.h"

namespace brindlex::protocol {

// One phase record of a signalling message.
struct P2PICEPhaseRecord {
  int64_t version = 0;   // "v"
  std::string operation; // "op"
  int64_t family = 0;    // left out when 0
  std::string sequence;       // "seq"
  std::string last_sequence;  // "last_seq"
  std::string reason;
  std::string result;
};

// A signalling message carrying a phase record.
struct P2PICEPhaseSignal {
  P2PICEPhaseRecord phase;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
};

Error DecodeJson(const json::Value& v, P2PICEPhaseRecord& out);

// The session-level phase attribute of sdp; none when there is none.
Result<std::optional<P2PICEPhaseDescription>> ReadP2PICEPhaseSDP(std::string_view sdp);
// The attribute value's fields, checked in the contract's order.
Result<P2PICEPhaseDescription> parseICEPhaseValue(std::string_view value);
// Whether the description renders to a value that parses back to itself.
bool Valid(const P2PICEPhaseDescription& description);

// A phase message; none when it carries no phase record.
Result<std::optional<P2PICEPhaseSignal>> ReadP2PICEPhaseSignal(std::string_view text);

// Decimal digits only, fitting 64 bits; positive also refuses 0.
bool validP2PPhaseSequence(std::string_view text, bool positive);
bool Valid(const P2PNativePath& path);
bool Valid(const P2PPathConfirmation& confirmation);

// The TURN configuration a peer was given, and its independent nodes.
Error ValidateP2PTurnConfigSnapshot(bool independent_node, std::string_view cloud_instance, int64_t revision,
                                    int64_t expires_at, const std::vector<std::string>& urls,
                                    const std::vector<P2PTurnNodeAddresses>& nodes);

// A round-trip summary from text, with its shape, keys and limits checked.
Result<P2PTurnRTTSummary> DecodeP2PTurnRTTSummary(std::string_view text);

}  // namespace brindlex::protocol
