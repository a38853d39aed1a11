// The DNS servers the system sends its queries to through each link, for the
// store stand-in. Three sources, all read:
//   - systemd-resolved, when org.freedesktop.resolve1 has an owner on the
//     system bus: its Manager's "DNS" (a(iiay)) and "Domains" (a(isb));
//   - NetworkManager, when org.freedesktop.NetworkManager has an owner: the
//     "NameserverData" (or the older "Nameservers") and "Searches" of each
//     device's IPv4 configuration;
//   - the resolver configuration file.
// A server declared for a link (resolved's or NetworkManager's per-link
// servers) stays on that link when the kernel can send to it through that
// link (a route lookup bound to the link, as the daemons' own sockets are);
// any other server (resolved's global ones, the file's) goes to the link the
// kernel routes it through, policy rules and tables included. Loopback,
// unspecified and multicast servers go nowhere. The system bus is the one
// GLib finds (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket); when there
// is none, or a daemon does not answer within half a second, that source
// gives nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace brindlex::standin {

struct LinkDNS {
  std::vector<std::string> servers;  // IPv4 texts, in the sources' order, once each
  std::vector<std::string> domains;  // search domains, once each
};

// link index → its DNS. names maps the links' names to their indexes (the
// NetworkManager source names its devices).
std::map<int, LinkDNS> ReadLinkDNS(const std::map<std::string, int>& names, const std::string& resolv_conf);

// The output link of the kernel's route to ip (network byte order), looked up
// as a socket bound to oif would be (oif 0: unbound); 0 when there is none or
// the route is local.
int RouteOutputLink(uint32_t ip, int oif);

}  // namespace brindlex::standin
