// route for this platform, the subset "-n get default": looks up the IPv4
// default route of the main table over rtnetlink (the lowest metric wins)
// and prints it the way the system tool does, with "gateway:" and
// "interface:" lines. Exits 1 when there is no default route.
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

namespace {

struct DefaultRoute {
  uint32_t metric = 0;
  std::string gateway;
  int interface_index = 0;
};

bool sendDump(int fd) {
  struct {
    nlmsghdr header;
    rtmsg route;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(sizeof request);
}

// Reads the dump's answers; false on a netlink failure.
bool readDefault(int fd, std::optional<DefaultRoute>& best) {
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
      if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) continue;
      DefaultRoute found;
      uint32_t table = route->rtm_table;
      int length = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), sizeof table);
        if (a->rta_type == RTA_PRIORITY) std::memcpy(&found.metric, RTA_DATA(a), sizeof found.metric);
        if (a->rta_type == RTA_OIF) std::memcpy(&found.interface_index, RTA_DATA(a), sizeof found.interface_index);
        if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4) {
          char text[INET_ADDRSTRLEN];
          found.gateway = inet_ntop(AF_INET, RTA_DATA(a), text, sizeof text);
        }
      }
      if (table != RT_TABLE_MAIN) continue;
      if (!best || found.metric < best->metric) best = found;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "-n") != 0 || std::strcmp(argv[2], "get") != 0 ||
      std::strcmp(argv[3], "default") != 0) {
    std::fprintf(stderr, "usage: route -n get default\n");
    return 64;
  }
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    std::perror("route: netlink");
    return 1;
  }
  std::optional<DefaultRoute> route;
  const bool read = sendDump(fd) && readDefault(fd, route);
  close(fd);
  if (!read) {
    std::fprintf(stderr, "route: reading the routing table failed\n");
    return 1;
  }
  if (!route) {
    std::fprintf(stderr, "route: writing to routing socket: not in table\n");
    return 1;
  }
  std::printf("   route to: default\ndestination: default\n       mask: default\n");
  if (!route->gateway.empty()) std::printf("    gateway: %s\n", route->gateway.c_str());
  char name[IF_NAMESIZE] = {};
  if (route->interface_index > 0 && if_indextoname(static_cast<unsigned>(route->interface_index), name) != nullptr) {
    std::printf("  interface: %s\n", name);
  }
  return 0;
}
