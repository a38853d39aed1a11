/*
 * Builds the list of network interfaces from two kernel readings: a netlink dump gives the links,
 * and getifaddrs gives the addresses, which are joined to the links by name. The lookups by index
 * and by name take a fresh list at each call and search it, so they cost as much as a full
 * listing. The parsing of a dump datagram is kept apart from the socket that receives it.
 */
#include "core/net/interfaces.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include "core/net/internal/link_dump.h"
#include "fmt/format.h"

namespace brindlex::net {

const Error& ErrNoSuchInterface() {
  // Allocated once and not destroyed, so the reference stays valid even while other statics are
  // torn down at exit.
  static const Error& e = *new Error(NewError("no such network interface"));
  return e;
}

std::string Interface::HardwareAddrString() const {
  std::string text;
  for (size_t i = 0; i < hardware_addr.size(); ++i) {
    if (i > 0) text += ':';
    text += fmt::format("{:02x}", hardware_addr[i]);
  }
  return text;
}

std::string Interface::FlagsString() const {
  static constexpr std::pair<InterfaceFlag, const char*> kNames[] = {
      {kFlagUp, "up"}, {kFlagBroadcast, "broadcast"}, {kFlagLoopback, "loopback"},
      {kFlagPointToPoint, "pointtopoint"}, {kFlagMulticast, "multicast"}, {kFlagRunning, "running"}};
  std::string text;
  for (const auto& [flag, name] : kNames) {
    if (!Has(flag)) continue;
    if (!text.empty()) text += '|';
    text += name;
  }
  return text;
}

namespace {

// Translates the kernel's IFF_ bits into InterfaceFlag bits, whose values differ; kernel flags
// without a counterpart are dropped.
uint32_t FlagsFrom(unsigned ifi_flags) {
  uint32_t flags = 0;
  if (ifi_flags & IFF_UP) flags |= kFlagUp;
  if (ifi_flags & IFF_BROADCAST) flags |= kFlagBroadcast;
  if (ifi_flags & IFF_LOOPBACK) flags |= kFlagLoopback;
  if (ifi_flags & IFF_POINTOPOINT) flags |= kFlagPointToPoint;
  if (ifi_flags & IFF_MULTICAST) flags |= kFlagMulticast;
  if (ifi_flags & IFF_RUNNING) flags |= kFlagRunning;
  return flags;
}

}  // namespace

namespace internal {

// Walks the messages of one datagram and appends to links, so a dump spread over several datagrams
// is gathered by repeated calls. False means that the end has not come yet and the caller must
// receive again. On failure, links may already hold entries from earlier messages.
Result<bool> AppendLinkDump(std::span<const uint8_t> datagram, std::vector<Interface>& links) {
  // The netlink macros count down a signed length, so the size is capped to fit an int.
  int len = static_cast<int>(std::min<size_t>(datagram.size(), INT32_MAX));
  for (auto* h = reinterpret_cast<const nlmsghdr*>(datagram.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_DONE) return true;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Fail(NewError("netlink: truncated error message"));
      const int code = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      // The kernel sends a negated errno, so -19 becomes 19. INT_MIN has no positive counterpart
      // in an int and negating it would overflow, so it is reported as EPROTO.
      return Fail(ErrnoFailure("netlink", code == INT_MIN ? EPROTO : -code));
    }
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Interface iface;
    iface.index = info->ifi_index;
    iface.flags = FlagsFrom(info->ifi_flags);
    int attr_len = static_cast<int>(IFLA_PAYLOAD(h));
    // RTA_OK ends the walk at the first attribute that does not fit in the remaining length, so a
    // truncated attribute is not read.
    for (auto* a = IFLA_RTA(info); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
      const auto* data = static_cast<const uint8_t*>(RTA_DATA(a));
      const size_t size = RTA_PAYLOAD(a);
      switch (a->rta_type) {
        // The name is normally NUL-terminated; strnlen stops at the NUL but never reads past the
        // attribute when there is none.
        case IFLA_IFNAME: iface.name.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size)); break;
        case IFLA_MTU:
          if (size >= sizeof(uint32_t)) {
            uint32_t mtu;
            // Copied out after the size check rather than read through a cast pointer, which would
            // depend on alignment.
            std::memcpy(&mtu, data, sizeof mtu);
            iface.mtu = static_cast<int>(mtu);
          }
          break;
        case IFLA_ADDRESS: iface.hardware_addr.assign(data, data + size); break;
      }
    }
    // Loopback's all-zero address and links without one show none.
    if (std::all_of(iface.hardware_addr.begin(), iface.hardware_addr.end(), [](uint8_t b) { return b == 0; })) {
      iface.hardware_addr.clear();
    }
    links.push_back(std::move(iface));
  }
  return false;
}

}  // namespace internal

namespace {

// One RTM_GETLINK dump: every link's index, name, MTU, flags and address.
Result<std::vector<Interface>> DumpLinks() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Fail(ErrnoFailure("socket", errno));
  // Closes the socket on every return below, including the failures inside the receive loop.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct {
    nlmsghdr header;
    ifinfomsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  // NLM_F_DUMP asks for all links instead of one; the answer may take several datagrams.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Fail(ErrnoFailure("sendto", errno));
  }
  std::vector<Interface> links;
  std::vector<uint8_t> buf(1 << 16);
  // Bounded: a dump ends with NLMSG_DONE; a kernel that never sent it would
  // leave recv blocked, which a netlink dump does not do.
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      // A signal interrupted the wait; the dump goes on where it was.
      if (errno == EINTR) continue;
      return Fail(ErrnoFailure("recv", errno));
    }
    Result<bool> done = internal::AppendLinkDump(std::span(buf.data(), static_cast<size_t>(n)), links);
    if (!done) return Fail(done.error());
    // Links leave this function only once the dump's end was seen, so a partial list is not
    // returned as a full one.
    if (*done) return links;
  }
}

int PrefixBits(const sockaddr* mask, int family) {
  if (mask == nullptr) return family == AF_INET ? 32 : 128;
  const uint8_t* bytes = family == AF_INET ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                                           : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  int bits = 0;
  for (int i = 0; i < (family == AF_INET ? 4 : 16); ++i) bits += std::popcount(bytes[i]);
  return bits;
}

}  // namespace

Result<std::vector<Interface>> ListInterfaces() {
  auto links = DumpLinks();
  if (!links) return Fail(Wrap("route ip+net", links.error()));
  std::map<std::string, Interface*, std::less<>> by_name;
  // The map points into the links vector, so the vector must not grow or be reordered until all
  // addresses are attached.
  for (Interface& iface : *links) by_name[iface.name] = &iface;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Wrap("route ip+net", ErrnoFailure("getifaddrs", errno)));
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs also lists entries with no address, and ones of other families such as AF_PACKET;
    // neither adds an address here.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // IPv4 addresses come under their label ("eth0:1"); the link is the part
    // before the colon.
    std::string_view name = it->ifa_name;
    auto found = by_name.find(name);
    if (found == by_name.end()) found = by_name.find(name.substr(0, name.find(':')));
    // The two readings are not one snapshot: a link that appeared after the dump has addresses
    // here but no entry, and is left out.
    if (found == by_name.end()) continue;
    Addr addr = FromSockaddr(Protocol::kIP, it->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    found->second->addrs.push_back(IPNet{addr.ip, PrefixBits(it->ifa_netmask, family)});
  }
  freeifaddrs(list);
  // Sorting moves the elements and so makes by_name's pointers stale; it comes after their last
  // use.
  std::sort(links->begin(), links->end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return links;
}

Result<Interface> InterfaceByIndex(int index) {
  if (index <= 0) return Fail(Wrap("route ip+net", NewError("invalid network interface index")));
  auto all = ListInterfaces();
  if (!all) return Fail(all.error());
  for (Interface& iface : *all) {
    if (iface.index == index) return std::move(iface);
  }
  // The join carries both the kind and ENXIO, so a caller can test for either. InterfaceByName
  // does the same with ENODEV.
  return Fail(Wrap("route ip+net", WithCause(ErrNoSuchInterface().text(), Join({ErrNoSuchInterface(), ErrnoFailure("if_indextoname", ENXIO)}))));
}

Result<Interface> InterfaceByName(std::string_view name) {
  auto all = ListInterfaces();
  if (!all) return Fail(all.error());
  for (Interface& iface : *all) {
    if (iface.name == name) return std::move(iface);
  }
  return Fail(Wrap("route ip+net", WithCause(ErrNoSuchInterface().text(), Join({ErrNoSuchInterface(), ErrnoFailure("if_nametoindex", ENODEV)}))));
}

}  // namespace brindlex::net
