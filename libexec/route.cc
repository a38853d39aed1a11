// route for this platform, the subset "-n get default": looks up the default
// route of the main table over rtnetlink (the lowest metric wins) and prints
// it the way the system tool does, with "gateway:" and "interface:" lines.
// The IPv4 default route counts first; without one, the IPv6 default route
// does (an IPv6-only network). A multipath route prints one "gateway:" and
// "interface:" pair per next hop, in the kernel's order. Exits 1 when there
// is no default route.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

struct NextHop {
  std::string gateway;
  int interface_index = 0;
};

struct DefaultRoute {
  uint32_t metric = 0;
  std::vector<NextHop> hops;
};

bool sendDump(int fd, unsigned char family) {
  struct {
    nlmsghdr header;
    rtmsg route;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(sizeof request);
}

std::string gatewayText(int family, const rtattr* a) {
  const size_t size = family == AF_INET ? 4 : 16;
  if (RTA_PAYLOAD(a) != size) return "";
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(family, RTA_DATA(a), text, sizeof text) != nullptr ? text : "";
}

// The next hops of RTA_MULTIPATH: rtnexthop records, each with its own
// attributes (the gateway among them).
std::vector<NextHop> multipathHops(int family, const rtattr* a) {
  std::vector<NextHop> hops;
  int remaining = static_cast<int>(RTA_PAYLOAD(a));
  const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a));
  while (RTNH_OK(hop, remaining)) {
    NextHop next;
    next.interface_index = hop->rtnh_ifindex;
    int length = hop->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
    for (auto* inner = RTNH_DATA(hop); RTA_OK(inner, length); inner = RTA_NEXT(inner, length)) {
      if (inner->rta_type == RTA_GATEWAY) next.gateway = gatewayText(family, inner);
    }
    hops.push_back(next);
    remaining -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
    hop = RTNH_NEXT(hop);
  }
  return hops;
}

// Reads the dump's answers; false on a netlink failure. Routes of one
// multipath IPv6 default may also come as separate messages of one metric:
// their hops are joined.
bool readDefault(int fd, int family, std::optional<DefaultRoute>& best) {
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return false;
    int remaining = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (route->rtm_family != family || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) continue;
      DefaultRoute found;
      NextHop single;
      uint32_t table = route->rtm_table;
      int length = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof table) std::memcpy(&table, RTA_DATA(a), sizeof table);
        if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) >= sizeof found.metric) {
          std::memcpy(&found.metric, RTA_DATA(a), sizeof found.metric);
        }
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof single.interface_index) {
          std::memcpy(&single.interface_index, RTA_DATA(a), sizeof single.interface_index);
        }
        if (a->rta_type == RTA_GATEWAY) single.gateway = gatewayText(family, a);
        if (a->rta_type == RTA_MULTIPATH) found.hops = multipathHops(family, a);
      }
      if (table != RT_TABLE_MAIN) continue;
      if (found.hops.empty()) found.hops.push_back(single);
      if (best && found.metric == best->metric && family == AF_INET6) {
        best->hops.insert(best->hops.end(), found.hops.begin(), found.hops.end());
      } else if (!best || found.metric < best->metric) {
        best = found;
      }
    }
  }
}

// The default route of one family; false on a netlink failure.
bool readFamily(int family, std::optional<DefaultRoute>& route) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  const bool read = sendDump(fd, static_cast<unsigned char>(family)) && readDefault(fd, family, route);
  close(fd);
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "-n") != 0 || std::strcmp(argv[2], "get") != 0 ||
      std::strcmp(argv[3], "default") != 0) {
    std::fprintf(stderr, "usage: route -n get default\n");
    return 64;
  }
  std::optional<DefaultRoute> route;
  const bool read = readFamily(AF_INET, route) && (route || readFamily(AF_INET6, route));
  if (!read) {
    std::fprintf(stderr, "route: reading the routing table failed\n");
    return 1;
  }
  if (!route) {
    std::fprintf(stderr, "route: writing to routing socket: not in table\n");
    return 1;
  }
  std::printf("   route to: default\ndestination: default\n       mask: default\n");
  for (const NextHop& hop : route->hops) {
    if (!hop.gateway.empty()) std::printf("    gateway: %s\n", hop.gateway.c_str());
    char name[IF_NAMESIZE] = {};
    if (hop.interface_index > 0 && if_indextoname(static_cast<unsigned>(hop.interface_index), name) != nullptr) {
      std::printf("  interface: %s\n", name);
    }
  }
  return 0;
}
