// Shared DNS work: the identity of one query that lookups of several
// networks of one snapshot generation may share, and what each waiter brings.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "core/nativep2p/service.h"

namespace brindlex::nativep2p {

class Network;

struct DnsKey {
  uint64_t generation = 0;
  int index = 0;               // 0: the system resolver
  std::string interfaceName;   // these four are empty for the system resolver
  std::string service;
  std::string sourceAddress;
  std::string resolvers;       // the service's DNS servers joined with ","
  std::string host;
  int family = 0;

  friend auto operator<=>(const DnsKey&, const DnsKey&) = default;
};

// The key of a lookup of host on service: a service without an index or
// without DNS servers shares the system resolver's key.
DnsKey sourceDNSKey(uint64_t generation, const Service& service, const std::string& host, int family);

// One waiter of a shared query.
struct DnsRequest {
  Network* network = nullptr;  // alive while it waits
  std::string cacheKey;        // the network's own cache key for the answer
  Service source;
  std::string host;
  int family = 0;
};

// How a waiter was served, for its "dns_result_wait" record.
struct DnsWait {
  bool reused = false;   // answered from the network's cache
  bool coalesced = false;
  uint64_t sharedWorkID = 0;
  int waiters = 0;
};

}  // namespace brindlex::nativep2p
