// scutil for this platform: the network-services store the P2P snapshot
// readers ask, answered from rtnetlink (links, addresses, routes,
// neighbours) and the resolver configuration. It reads "show KEY" lines on
// its standard input and answers each with one reply in the store's text
// form; "quit" or the end of input ends it.
//
// Services are the Ethernet and Wi-Fi links backed by hardware (no link
// kind), named "<interface name>-<hardware address in hex>", ordered by the
// metric of their IPv4 default route (links without one last, by index).
// With BRINDLEX_SCUTIL_VETH=1 veth links count as hardware too (tests run in
// namespaces whose uplinks are veth pairs). Interface names are written with
// "\xHH" escapes for every byte but letters, digits, ".", "_" and "-", so
// that no name can change a reply's shape.
//
// A service's DNS servers are the IPv4 servers the system really sends its
// queries to through that link (see dns_links.h): the per-link servers of
// systemd-resolved or NetworkManager, read over D-Bus on the system bus when
// they run, and the name servers of the resolver configuration
// (/etc/resolv.conf, or the file BRINDLEX_SCUTIL_RESOLV_CONF names), each on
// the link the kernel routes it through. Loopback stubs (127.0.0.53,
// 127.0.1.1) belong to no link.
#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "libexec/dns_links.h"

namespace {

// Filled from one RTM_NEWLINK message, with ipv4 appended by the later address dump. An index of 0
// means not set, since the kernel numbers links from 1.
struct Link {
  int index = 0;
  std::string name;
  // The ARPHRD_* hardware type. Wi-Fi links in ordinary use report ARPHRD_ETHER too, so this alone
  // does not tell them from wired ones; IsWireless does.
  unsigned type = 0;
  std::string kind;  // empty for hardware
  std::vector<uint8_t> mac;
  bool up = false;
  std::vector<std::string> ipv4;
};

// An IPv4 unicast route of the main table. dst_len 0 marks a default route, and metric stays 0
// when the kernel sends no RTA_PRIORITY, which ranks it first.
struct Route {
  int oif = 0;
  uint32_t dst = 0;  // network byte order
  int dst_len = 0;
  uint32_t gateway = 0;
  bool has_gateway = false;
  uint32_t metric = 0;
};

struct Neighbour {
  int index = 0;
  uint32_t ip = 0;
  std::vector<uint8_t> mac;
};

// What the four dumps of ReadState gathered. Routes and neighbours refer to links by kernel index,
// not by position in the vector.
struct State {
  std::vector<Link> links;
  std::vector<Route> routes;
  std::vector<Neighbour> neighbours;
};

// Takes the address in network byte order, as netlink delivers it, so no value may be passed
// through ntohl first.
std::string IPv4Text(uint32_t ip) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &ip, buf, sizeof buf);
  return buf;
}

// Two lowercase hex digits per byte, with the separator only between bytes: {0x02, 0xab} gives
// "02ab" with "" and "02:ab" with ":". An empty address gives an empty string.
std::string MacText(const std::vector<uint8_t>& mac, const char* separator) {
  std::string out;
  char part[3];
  for (size_t i = 0; i < mac.size(); ++i) {
    std::snprintf(part, sizeof part, "%02x", mac[i]);
    if (i > 0) out += separator;
    out += part;
  }
  return out;
}

// One rtnetlink dump; fn sees every message of the requested type.
bool Dump(uint16_t type, uint8_t family, const std::function<void(const nlmsghdr*)>& fn) {
  // A fresh socket per dump keeps the replies of one request from mixing with those of another.
  // The message passed to fn lies in buf, which the next recv overwrites, so fn has to copy
  // whatever it keeps.
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
  std::vector<char> buf(1 << 16);
  // A dump may span several datagrams, and only NLMSG_DONE tells that it is complete. Without this
  // flag the loop would call recv once more after the last message and block.
  bool done = false;
  while (ok && !done) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ok = false;
        break;
      }
      // Message types other than DONE and ERROR all arrive here, which is why each callback in
      // ReadState first compares nlmsg_type with the one it expects.
      fn(h);
    }
  }
  close(fd);
  return ok;
}

// Walks the attributes nested inside IFLA_LINKINFO. Virtual links such as bridges or veth pairs
// name their driver there; "" means no kind was given, which Store::order takes as hardware.
// strnlen bounds the text by the payload, whether or not it ends in NUL.
std::string LinkKind(const rtattr* info) {
  int len = static_cast<int>(RTA_PAYLOAD(info));
  for (auto* a = static_cast<const rtattr*>(RTA_DATA(info)); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == IFLA_INFO_KIND) {
      const char* text = static_cast<const char*>(RTA_DATA(a));
      return std::string(text, strnlen(text, RTA_PAYLOAD(a)));
    }
  }
  return "";
}

// Runs four dumps in a fixed order: links come first because the address callback attaches each
// address to an entry already in state.links. The first failure skips the remaining dumps and
// returns false, leaving state partly filled, so the caller must not use it then.
bool ReadState(State& state) {
  bool ok = Dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Link link;
    link.index = info->ifi_index;
    link.type = info->ifi_type;
    link.up = (info->ifi_flags & IFF_UP) != 0;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      const auto* data = static_cast<const uint8_t*>(RTA_DATA(a));
      if (a->rta_type == IFLA_IFNAME) {
        link.name.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), RTA_PAYLOAD(a)));
      } else if (a->rta_type == IFLA_ADDRESS) {
        link.mac.assign(data, data + RTA_PAYLOAD(a));
      } else if (a->rta_type == IFLA_LINKINFO) {
        link.kind = LinkKind(a);
      }
    }
    state.links.push_back(std::move(link));
  });
  ok = ok && Dump(RTM_GETADDR, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    int len = static_cast<int>(IFA_PAYLOAD(h));
    std::optional<uint32_t> local, address;
    for (auto* a = IFA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (RTA_PAYLOAD(a) < 4) continue;
      uint32_t ip;
      std::memcpy(&ip, RTA_DATA(a), 4);
      if (a->rta_type == IFA_LOCAL) local = ip;
      if (a->rta_type == IFA_ADDRESS) address = ip;
    }
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL the link's own, so
    // IFA_LOCAL wins whenever it is present.
    const std::optional<uint32_t> ip = local ? local : address;
    if (!ip) return;
    for (Link& link : state.links) {
      if (link.index == static_cast<int>(info->ifa_index)) link.ipv4.push_back(IPv4Text(*ip));
    }
  });
  ok = ok && Dump(RTM_GETROUTE, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (info->rtm_type != RTN_UNICAST) return;
    Route route;
    route.dst_len = info->rtm_dst_len;
    // rtm_table has only 8 bits. RTA_TABLE carries the full 32-bit table number and replaces it
    // when sent.
    uint32_t table = info->rtm_table;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (RTA_PAYLOAD(a) < 4) continue;
      uint32_t value;
      std::memcpy(&value, RTA_DATA(a), 4);
      switch (a->rta_type) {
        case RTA_OIF: route.oif = static_cast<int>(value); break;
        case RTA_DST: route.dst = value; break;
        case RTA_GATEWAY: route.gateway = value; route.has_gateway = true; break;
        case RTA_PRIORITY: route.metric = value; break;
        case RTA_TABLE: table = value; break;
      }
    }
    // Routes of other tables, such as those used by policy routing, are left out, and so is a
    // route without an RTA_OIF of its own, as nothing would tie it to a link.
    if (table == RT_TABLE_MAIN && route.oif != 0) state.routes.push_back(route);
  });
  ok = ok && Dump(RTM_GETNEIGH, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWNEIGH) return;
    const auto* info = static_cast<const ndmsg*>(NLMSG_DATA(h));
    // Entries in these states hold no hardware address learned from the neighbour, so they could
    // not identify a router.
    if (info->ndm_state & (NUD_FAILED | NUD_INCOMPLETE | NUD_NOARP)) return;
    Neighbour neighbour;
    neighbour.index = info->ndm_ifindex;
    int len = static_cast<int>(NLMSG_PAYLOAD(h, sizeof(ndmsg)));
    // The attributes start after the ndmsg header, rounded up to netlink's alignment.
    for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(info) + NLMSG_ALIGN(sizeof(ndmsg)));
         RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4) std::memcpy(&neighbour.ip, RTA_DATA(a), 4);
      if (a->rta_type == NDA_LLADDR) {
        const auto* data = static_cast<const uint8_t*>(RTA_DATA(a));
        neighbour.mac.assign(data, data + RTA_PAYLOAD(a));
      }
    }
    if (!neighbour.mac.empty()) state.neighbours.push_back(neighbour);
  });
  return ok;
}

// text with every byte but letters, digits, ".", "_" and "-" written as
// "\xHH", so that it cannot open or close a level of the reply or split a
// line at " : ".
std::string StoreText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') {
      out += c;
      continue;
    }
    // Room for a backslash, "x", two digits and the NUL. The cast to unsigned char keeps a byte
    // such as 0xe9 at two digits instead of sign-extending it to eight.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
    out += escaped;
  }
  return out;
}

// Asks through the wireless extensions: SIOCGIWNAME succeeds only for a wireless interface.
// Failure to open the socket also counts as not wireless. The request is zeroed and at most
// IFNAMSIZ - 1 bytes are copied, so the name stays NUL-terminated.
bool IsWireless(const std::string& name) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  iwreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const bool wireless = ioctl(fd, SIOCGIWNAME, &request) == 0;
  close(fd);
  return wireless;
}

bool VethCounts() {
  const char* value = std::getenv("BRINDLEX_SCUTIL_VETH");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

struct Service {
  std::string id;
  // Points into Store::state_.links, so that vector must not grow, shrink or be reordered once the
  // services are built.
  const Link* link = nullptr;
  bool wireless = false;
};

// Answers keys from one snapshot of the network. The constructor takes over the state and derives
// the ordered service list from it; Show then picks the key's service and hands over to one of the
// show functions. Those return false before writing anything when they have no answer, so that
// Show can still print the "No such key" reply. Copying a Store would leave the copy's services
// pointing into the original's links.
class Store {
 public:
  explicit Store(State state) : state_(std::move(state)) { order(); }

  void Show(const std::string& key, std::ostream& out) const {
    if (key == "Setup:/Network/Global/IPv4") {
      out << "<dictionary> {\n  ServiceOrder : <array> {\n";
      for (size_t i = 0; i < services_.size(); ++i) out << "    " << i << " : " << services_[i].id << "\n";
      out << "  }\n}\n";
      return;
    }
    // After the prefix, "eth0-02ab/IPv4" splits at the first slash into the service id and the
    // entity. Ids never contain a slash, because order() replaces such characters. Each break
    // leads to the "No such key" reply.
    for (const std::string& prefix : {std::string("Setup:/Network/Service/"), std::string("State:/Network/Service/")}) {
      if (key.rfind(prefix, 0) != 0) continue;
      const std::string rest = key.substr(prefix.size());
      const size_t slash = rest.find('/');
      if (slash == std::string::npos) break;
      const Service* service = find(rest.substr(0, slash));
      const std::string entity = rest.substr(slash + 1);
      if (service == nullptr) break;
      // The second letter tells the two prefixes apart: "Setup" has 'e', "State" has 't'.
      // Interface is answered only under Setup, IPv4 and DNS only under State.
      const bool setup = prefix[1] == 'e';
      if (setup && entity == "Interface" && showInterface(*service, out)) return;
      if (!setup && entity == "IPv4" && showIPv4(*service, out)) return;
      if (!setup && entity == "DNS" && showDNS(*service, out)) return;
      break;
    }
    out << "  No such key\n";
  }

 private:
  void order() {
    const bool veth = VethCounts();
    // The lowest default-route metric per link index. Routes without a gateway count here,
    // although showIPv4 needs one to name a router.
    std::map<int, uint32_t> default_metric;
    for (const Route& route : state_.routes) {
      if (route.dst_len != 0) continue;
      auto [it, fresh] = default_metric.emplace(route.oif, route.metric);
      if (!fresh) it->second = std::min(it->second, route.metric);
    }
    for (const Link& link : state_.links) {
      if (link.type != ARPHRD_ETHER || !(link.kind.empty() || (veth && link.kind == "veth"))) continue;
      std::string id;
      // Everything but letters and digits becomes '-', so "br.1" with the hardware address bytes
      // 02 ab gives "br-1-02ab". The address also keeps apart names that turn equal this way, such
      // as "br.1" and "br-1", as long as their addresses differ.
      for (char c : link.name) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
      if (!link.mac.empty()) id += "-" + MacText(link.mac, "");
      if (id.size() > 128) id.resize(128);
      services_.push_back({id, &link, IsWireless(link.name)});
    }
    // Links with a default route sort by (0, metric, index), the others by (1, 0, index). With
    // metric 600 on link 2, metric 100 on link 3 and no default route on link 4, the order is 3,
    // 2, 4; equal metrics fall back to the lower index.
    auto rank = [&](const Service& s) {
      auto it = default_metric.find(s.link->index);
      return std::make_tuple(it == default_metric.end() ? 1 : 0,
                             it == default_metric.end() ? 0u : it->second, s.link->index);
    };
    std::stable_sort(services_.begin(), services_.end(),
                     [&](const Service& x, const Service& y) { return rank(x) < rank(y); });
  }

  const Service* find(const std::string& id) const {
    for (const Service& service : services_) {
      if (service.id == id) return &service;
    }
    return nullptr;
  }

  // Writes one array nested a level deep in a dictionary, with the elements numbered from 0.
  // Values are written as they are, so text that may hold arbitrary bytes has to pass through
  // StoreText first.
  static void Array(std::ostream& out, const std::string& key, const std::vector<std::string>& values) {
    out << "  " << key << " : <array> {\n";
    for (size_t i = 0; i < values.size(); ++i) out << "    " << i << " : " << values[i] << "\n";
    out << "  }\n";
  }

  bool showInterface(const Service& service, std::ostream& out) const {
    const char* type = service.wireless ? "IEEE80211" : "Ethernet";
    out << "<dictionary> {\n  DeviceName : " << StoreText(service.link->name) << "\n  Hardware : "
        << (service.wireless ? "AirPort" : "Ethernet") << "\n  Type : " << type << "\n}\n";
    return true;
  }

  // A link that is down or has no IPv4 address has no such key. Without a default route through a
  // gateway the reply still lists the addresses, but leaves out NetworkSignature and Router.
  bool showIPv4(const Service& service, std::ostream& out) const {
    if (service.link->ipv4.empty() || !service.link->up) return false;
    std::optional<uint32_t> router;
    uint32_t best = UINT32_MAX;
    for (const Route& route : state_.routes) {
      if (route.dst_len != 0 || route.oif != service.link->index || !route.has_gateway) continue;
      // Testing router first lets a route win even when its metric is UINT32_MAX, the starting
      // value of best. On equal metrics the route the kernel listed first stays.
      if (!router || route.metric < best) {
        router = route.gateway;
        best = route.metric;
      }
    }
    out << "<dictionary> {\n";
    Array(out, "Addresses", service.link->ipv4);
    out << "  InterfaceName : " << StoreText(service.link->name) << "\n";
    if (router) {
      std::string signature = "IPv4.Router=" + IPv4Text(*router);
      // The router's hardware address joins the signature only if the neighbour table knows it on
      // this same link, so the signature can differ between two calls of the program while the
      // router stays the same.
      for (const Neighbour& neighbour : state_.neighbours) {
        if (neighbour.index == service.link->index && neighbour.ip == *router) {
          signature += ";IPv4.RouterHardwareAddress=" + MacText(neighbour.mac, ":");
          break;
        }
      }
      out << "  NetworkSignature : " << signature << "\n  Router : " << IPv4Text(*router) << "\n";
    }
    out << "}\n";
    return true;
  }

  bool showDNS(const Service& service, std::ostream& out) const {
    // One read covers all links and is kept for the life of the Store, even when it finds no
    // servers, so later DNS keys do not repeat it. An empty BRINDLEX_SCUTIL_RESOLV_CONF counts as
    // unset.
    if (!dns_) {
      std::map<std::string, int> names;
      for (const Link& link : state_.links) names[link.name] = link.index;
      const char* path = std::getenv("BRINDLEX_SCUTIL_RESOLV_CONF");
      dns_ = brindlex::standin::ReadLinkDNS(names, path != nullptr && *path != '\0' ? path : "/etc/resolv.conf");
    }
    const auto it = dns_->find(service.link->index);
    if (it == dns_->end() || it->second.servers.empty()) return false;
    out << "<dictionary> {\n";
    if (!it->second.domains.empty()) {
      std::vector<std::string> domains;
      for (const std::string& domain : it->second.domains) domains.push_back(StoreText(domain));
      Array(out, "SearchDomains", domains);
    }
    Array(out, "ServerAddresses", it->second.servers);
    out << "}\n";
    return true;
  }

  State state_;
  mutable std::optional<std::map<int, brindlex::standin::LinkDNS>> dns_;  // read at the first DNS key
  std::vector<Service> services_;
};

}  // namespace

int main() {
  std::optional<Store> store;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") return 0;
    if (line.rfind("show ", 0) != 0) {
      std::cout << "  Unrecognized command\n" << std::flush;
      continue;
    }
    // The network is read at the first "show" and not again, so all replies of one run describe
    // the same moment and a service id taken from ServiceOrder still resolves in later keys. A run
    // that only quits opens no netlink socket.
    if (!store) {
      State state;
      if (!ReadState(state)) {
        std::fprintf(stderr, "scutil: cannot read the network state: %s\n", std::strerror(errno));
        return 1;
      }
      store.emplace(std::move(state));
    }
    store->Show(line.substr(5), std::cout);
    // A caller on a pipe may wait for this reply before it sends the next line; left in the
    // buffer, the reply would stall both sides.
    std::cout << std::flush;
  }
  return 0;
}
