// Name lookups through one network service: its own DNS servers, reached
// only through its interface, or the system resolver for the empty service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/addr.h"
#include "core/net/conn.h"
#include "core/net/resolver.h"
#include "core/nativep2p/path_capture.h"
#include "core/nativep2p/service.h"

namespace brindlex::nativep2p {

// What one lookup asks for.
struct LookupQuery {
  std::string host;
  int family = 0;                 // 0 any, 4 or 6
  uint64_t generation = 0;        // the network data generation
  uint64_t shared_work_id = 0;    // 0 unless shared DNS work runs it
  Context owner{};                // the context of the work the lookup serves
};

// "interface DNS unavailable".
const Error& ErrInterfaceDNSUnavailable();

// Dials port 53 of the service's DNS servers in order over network ("udp" or
// "tcp"), each socket bound to the service's interface before it connects;
// fake-IP and loopback servers are passed over. The first connection made
// wins; otherwise "interface DNS unavailable" joined with the dial errors.
Result<std::shared_ptr<net::Conn>> dialDNS(const Context& ctx, const Service& service, std::string_view network);

// The host's addresses on the service: an IP literal as itself (mapped
// IPv4 as IPv4, no DNS, nothing recorded); a service with an index and DNS
// servers through those servers (every query connection from dialDNS);
// otherwise the system resolver, which system_resolver configures (its
// defaults read the system's configuration). The lookup is the capture's
// operation "dns_lookup", begun in ctx. No timeout of its own: ctx bounds
// it.
Result<std::vector<net::IPAddr>> lookupService(const Context& ctx, PathCapture* capture, const Service& service,
                                               const LookupQuery& query,
                                               const net::ResolverOptions& system_resolver);

// Whether the service's lookups use its own DNS servers.
bool usesInterfaceDNS(const Service& service);

// A reference that names a text (a host, an mDNS name, a candidate) in
// captures without showing it: 32 hex digits of its SHA-256.
std::string privateReference(std::string_view host);

}  // namespace brindlex::nativep2p
