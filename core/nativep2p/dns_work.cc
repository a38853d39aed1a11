/*
 * Builds the key that decides which lookups may share one query.
 */
#include "core/nativep2p/dns_work.h"

namespace brindlex::nativep2p {

DnsKey sourceDNSKey(uint64_t generation, const Service& service, const std::string& host, int family) {
  DnsKey key;
  key.generation = generation;
  key.host = host;
  key.family = family;
  // Returning before the interface fields are filled gives all such services one key per
  // generation, host and family, whatever their names.
  if (service.index == 0 || service.dns.empty()) return key;
  key.index = service.index;
  key.interfaceName = service.name;
  key.service = service.id;
  key.sourceAddress = service.ip.valid() ? service.ip.String() : "";
  for (const net::IPAddr& server : service.dns) {
    if (!key.resolvers.empty()) key.resolvers += ",";
    key.resolvers += server.String();
  }
  return key;
}

}  // namespace brindlex::nativep2p
