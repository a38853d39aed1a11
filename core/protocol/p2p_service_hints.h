// The service-address hints the cloud may send with an offered server: the
// public addresses its listeners had when the configuration was made, for a
// client whose own resolver cannot be trusted to find them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/net/addr.h"

namespace brindlex::protocol {

// One server's addresses, valid from resolved_at_unix until expires_at_unix.
struct P2PServiceAddress {
  std::string url;  // a server URL exactly as written in the server's urls
  std::vector<std::string> ips;
  int64_t resolved_at_unix = 0;
  int64_t expires_at_unix = 0;
};

// The hints of one configuration.
struct P2PServiceAddresses {
  std::string cloud_instance_id;
  int64_t config_revision = 0;
  std::vector<P2PServiceAddress> services;
};

Error DecodeJson(const json::Value& v, P2PServiceAddress& out);
Error DecodeJson(const json::Value& v, P2PServiceAddresses& out);

// Identity text: not empty, no surrounding white space, at most 256 code
// points, no NUL, CR or LF. Fails with "p2p <name> is required", "p2p <name>
// exceeds 256 runes" or "p2p <name> contains control characters".
Error RequireP2PIdentity(std::string_view name, std::string_view value);

// Whether a hinted address may be used as a public listener: global unicast,
// outside the private, shared, documentation, benchmark (198.18.0.0/15) and
// reserved ranges. An IPv4-mapped address counts as its IPv4 address.
bool PublicP2PServiceIP(const net::IPAddr& ip);

// The hinted addresses of server_url (IPv4-mapped ones as IPv4), checked
// against the expected configuration (skipped when expected_instance is
// empty), their lifetime at now_unix, their count and publicness. Empty raw
// text gives none. The first failing entry fails the whole call.
Result<std::vector<net::IPAddr>> P2PServiceHintIPs(std::string_view raw, std::string_view server_url,
                                                   std::string_view expected_instance, int64_t expected_revision,
                                                   int64_t now_unix);

}  // namespace brindlex::protocol
