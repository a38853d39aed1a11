// The isolated-P2P condition of a peer: which offered STUN and TURN URLs it
// may use at all ("B": authorised TURN over TLS on TCP port 443 and STUN;
// "C": the authorised TURN URLs only), the strict reading of ICE server URLs
// it rests on, and the record a path capture keeps of each acceptance step.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/protocol/p2p_records.h"
#include "core/stun/uri.h"

namespace brindlex::nativep2p {

class Network;

// The ICE server URL when text passes the strict check: the whole text
// matches the server URL pattern (no user information, path or other query
// than the transport), parses, names a port from 1 to 65535, and a host with
// ":" in it is an IP address literal.
std::optional<stun::URI> captureServiceURI(std::string_view text);
// Strict, turns, TCP and port 443.
bool acceptanceTLSURL(std::string_view text);
// Strict, stun or stuns.
bool acceptanceSTUNURL(std::string_view text);
// The distinct URLs of servers that pass the strict check, first seen first.
std::vector<std::string> captureServiceURLs(const std::vector<protocol::P2PICEServer>& servers);

class AcceptancePolicy {
 public:
  explicit AcceptancePolicy(std::string condition) : condition_(std::move(condition)) {}
  // "" and "A": the offered list itself. "B" and "C": each server with only
  // its accepted URLs (dropped without any), or "isolated P2P condition
  // requires an authorized TURN TLS/TCP 443 service" when no authorised URL
  // is left. Anything else: "invalid isolated P2P condition".
  Result<std::vector<protocol::P2PICEServer>> Select(const std::vector<protocol::P2PICEServer>& offered) const;
  const std::string& condition() const { return condition_; }
  // "C" keeps relays only.
  bool relayOnly() const { return condition_ == "C"; }

 private:
  std::string condition_;
};

// One acceptance step as a capture keeps it.
struct AcceptanceConfiguration {
  std::string condition;
  std::string request_id;
  std::string generation;  // left out when empty
  bool relay_only = false;
  std::vector<std::string> authorized_urls;
  std::vector<std::string> effective_urls;
  bool failed = false;  // the step's outcome: "failure" when set
};

// The record of a step, or none when it is not recorded (a condition other
// than "A", "B" or "C", or a request identifier not in 8-4-4-4-12 hex form).
// transport_policy is the peer connection's ICE transport policy, none
// without a peer connection.
std::optional<AcceptanceConfiguration> acceptanceConfiguration(
    std::string_view condition, std::string_view request_id, std::string_view generation,
    const std::vector<protocol::P2PICEServer>& offered, const std::vector<protocol::P2PICEServer>& accepted,
    const std::optional<std::string>& transport_policy, const Error& err);

// The offered URL a capture shows for a URL seen in an ICE path event: empty
// when it fails the strict check; itself when its host and port name no
// alias of the network; the alias's offered URL when that passes the check;
// empty otherwise. A capture never shows an alias host.
std::string capturedService(const Network* network, std::string_view url);

}  // namespace brindlex::nativep2p
