/*
 * Builds a map from link index to the DNS servers and search domains in use there, working in two
 * stages. The source readers first append IPv4 servers, still in network byte order, to one shared
 * list, and write search domains straight into the result. ReadLinkDNS then walks that list and
 * asks the kernel over netlink which link reaches each server, keeping those whose answer fits the
 * link they were declared for. Readers return nothing and report no errors, so a source that fails
 * leaves the others' results as they are. The order in which the readers run is the order of the
 * servers in the result.
 */
#include "libexec/dns_links.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brindlex::standin {

namespace {

// The limit is for a single call, and every property read is a call of its own, so a walk over
// many devices can take several times this long.
constexpr int kCallTimeoutMs = 500;
constexpr size_t kMaxEntries = 1024;  // per list read from a daemon

// A server as a source gave it, before the route lookup settles which link it belongs to. The
// address stays in network byte order throughout.
struct Declared {
  int index = 0;  // 0: no link declared, routed
  uint32_t ip = 0;
};

void AddOnce(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// A server that can be somewhere else than this host.
bool Routable(uint32_t ip) {
  const uint32_t host = ntohl(ip);
  return host != 0 && (host >> 24) != 127 && (host >> 28) != 14 && host != 0xffffffffu;
}

// An owned reference that is dropped on every way out.
template <typename T, void (*Drop)(T*)>
struct Owned {
  // Null is allowed and means that there is nothing to drop; callers test p before they use it.
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* value) : p(value) {}
  ~Owned() {
    if (p != nullptr) Drop(p);
  }
  // A copy would drop the same reference a second time.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};
// g_object_unref takes an untyped pointer, so this wrapper supplies the typed signature that the
// template argument needs.
void DropObject(GDBusConnection* c) { g_object_unref(c); }
using Connection = Owned<GDBusConnection, DropObject>;
using Variant = Owned<GVariant, g_variant_unref>;

// The system bus, on a connection of its own (a shared one would end the
// process when the bus goes away); none when there is no bus.
GDBusConnection* SystemBus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  // The message bus flag makes GLib perform the Hello exchange, without which a bus daemon does
  // not accept other calls from the connection.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  g_clear_error(&error);
  return bus;
}

// Returns a reply the caller must unref, or null for every failure alike: an error reply, a
// timeout or a reply of another type. A floating args is consumed by the call. The no-auto-start
// flag keeps a mere query from launching a daemon that is not running.
GVariant* Call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
               GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                kCallTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

// The question goes to the bus itself, not to the named daemon, so an absent daemon costs one
// short call.
bool HasOwner(GDBusConnection* bus, const char* name) {
  Variant reply(Call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                     g_variant_new("(s)", name), "(b)"));
  if (reply.p == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.p, "(b)", &owned);
  return owned;
}

// One property's value when it has the given type; none otherwise.
GVariant* Property(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                   const char* property, const char* type) {
  Variant reply(Call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", interface, property), "(v)"));
  if (reply.p == nullptr) return nullptr;
  GVariant* value = nullptr;
  // This takes a reference of its own on the inner value, which therefore outlives the reply. The
  // type check after it matters because callers unpack with fixed format strings, which GLib
  // requires to match.
  g_variant_get(reply.p, "(v)", &value);
  if (value != nullptr && !g_variant_is_of_type(value, G_VARIANT_TYPE(type))) {
    g_variant_unref(value);
    return nullptr;
  }
  return value;
}

// systemd-resolved: the Manager's servers (a(iiay): link, family, address)
// and domains (a(isb): link, domain, routing only).
void ReadResolved(GDBusConnection* bus, std::vector<Declared>& servers, std::map<int, LinkDNS>& out) {
  static constexpr const char* kName = "org.freedesktop.resolve1";
  static constexpr const char* kPath = "/org/freedesktop/resolve1";
  static constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
  if (!HasOwner(bus, kName)) return;
  Variant dns(Property(bus, kName, kPath, kManager, "DNS", "a(iiay)"));
  if (dns.p != nullptr) {
    const size_t n = std::min(g_variant_n_children(dns.p), kMaxEntries);
    for (size_t i = 0; i < n; ++i) {
      Variant entry(g_variant_get_child_value(dns.p, i));
      gint32 index = 0, family = 0;
      GVariant* bytes = nullptr;
      g_variant_get(entry.p, "(ii@ay)", &index, &family, &bytes);
      // The "@ay" format handed over a new reference, and data below points into it, so it has to
      // live until the address is copied.
      Variant owned(bytes);
      gsize size = 0;
      const void* data = g_variant_get_fixed_array(bytes, &size, 1);
      // Index 0 passes on purpose: it marks a global server, which is later placed by its route
      // alone.
      if (family != AF_INET || size != 4 || index < 0) continue;
      Declared server;
      server.index = index;
      std::memcpy(&server.ip, data, 4);
      servers.push_back(server);
    }
  }
  Variant domains(Property(bus, kName, kPath, kManager, "Domains", "a(isb)"));
  if (domains.p != nullptr) {
    const size_t n = std::min(g_variant_n_children(domains.p), kMaxEntries);
    for (size_t i = 0; i < n; ++i) {
      gint32 index = 0;
      const gchar* domain = nullptr;
      gboolean route_only = FALSE;
      g_variant_get_child(domains.p, i, "(i&sb)", &index, &domain, &route_only);
      // Global domains (index 0) have no link to go to and are skipped. Indexing out creates the
      // link's entry, so a link can appear with domains and no servers.
      if (index > 0 && !route_only && domain != nullptr && *domain != '\0') AddOnce(out[index].domains, domain);
    }
  }
}

// NetworkManager: for each device with an IPv4 configuration, its servers
// ("NameserverData", aa{sv} with "address"; before 1.14 "Nameservers", au in
// network byte order) and search domains ("Searches").
void ReadNetworkManager(GDBusConnection* bus, const std::map<std::string, int>& names, std::vector<Declared>& servers,
                        std::map<int, LinkDNS>& out) {
  static constexpr const char* kName = "org.freedesktop.NetworkManager";
  if (!HasOwner(bus, kName)) return;
  Variant devices(Property(bus, kName, "/org/freedesktop/NetworkManager", kName, "Devices", "ao"));
  if (devices.p == nullptr) return;
  const size_t n = std::min(g_variant_n_children(devices.p), kMaxEntries);
  for (size_t i = 0; i < n; ++i) {
    const gchar* device = nullptr;
    g_variant_get_child(devices.p, i, "&o", &device);
    Variant ip_interface(Property(bus, kName, device, "org.freedesktop.NetworkManager.Device", "IpInterface", "s"));
    Variant config(Property(bus, kName, device, "org.freedesktop.NetworkManager.Device", "Ip4Config", "o"));
    if (ip_interface.p == nullptr || config.p == nullptr) continue;
    const auto link = names.find(g_variant_get_string(ip_interface.p, nullptr));
    const gchar* config_path = g_variant_get_string(config.p, nullptr);
    // NetworkManager gives the path "/" for a device that has no such configuration object.
    if (link == names.end() || std::strcmp(config_path, "/") == 0) continue;
    static constexpr const char* kConfig = "org.freedesktop.NetworkManager.IP4Config";
    // The older property is read only when this one is absent or has another type; a present but
    // empty list counts as an answer.
    if (Variant data(Property(bus, kName, config_path, kConfig, "NameserverData", "aa{sv}")); data.p != nullptr) {
      const size_t m = std::min(g_variant_n_children(data.p), kMaxEntries);
      for (size_t j = 0; j < m; ++j) {
        Variant entry(g_variant_get_child_value(data.p, j));
        const gchar* text = nullptr;
        Declared server{link->second, 0};
        if (g_variant_lookup(entry.p, "address", "&s", &text) && inet_pton(AF_INET, text, &server.ip) == 1) {
          servers.push_back(server);
        }
      }
    } else if (Variant old(Property(bus, kName, config_path, kConfig, "Nameservers", "au")); old.p != nullptr) {
      const size_t m = std::min(g_variant_n_children(old.p), kMaxEntries);
      for (size_t j = 0; j < m; ++j) {
        guint32 ip = 0;
        g_variant_get_child(old.p, j, "u", &ip);
        // The number already holds the address in network byte order, so it is stored without a
        // swap.
        servers.push_back({link->second, ip});
      }
    }
    if (Variant searches(Property(bus, kName, config_path, kConfig, "Searches", "as")); searches.p != nullptr) {
      const size_t m = std::min(g_variant_n_children(searches.p), kMaxEntries);
      for (size_t j = 0; j < m; ++j) {
        const gchar* domain = nullptr;
        g_variant_get_child(searches.p, j, "&s", &domain);
        if (domain != nullptr && *domain != '\0') AddOnce(out[link->second].domains, domain);
      }
    }
  }
}

// Servers from here keep index 0. A file that cannot be opened yields no lines, and addresses that
// are not IPv4 are passed over.
void ReadResolvConf(const std::string& path, std::vector<Declared>& servers) {
  std::ifstream in(path);
  std::string line;
  for (int lines = 0; lines < 4096 && std::getline(in, line); ++lines) {
    std::istringstream words(line);
    std::string keyword, address;
    if (!(words >> keyword >> address) || keyword != "nameserver") continue;
    Declared server;
    if (inet_pton(AF_INET, address.c_str(), &server.ip) == 1) servers.push_back(server);
  }
}

}  // namespace

int RouteOutputLink(uint32_t ip, int oif) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return 0;
  const timeval timeout{1, 0};
  // Without a timeout a lost reply would block recv forever; with it recv fails, n is negative and
  // the result stays 0.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[2 * RTA_SPACE(4)];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = 32;
  // Appends one attribute at the current end of the message and then grows the length, which is
  // also the size sent. It starts at 28 bytes (16 of header, 12 of route), then becomes 36 with
  // the destination and 44 with the link, filling the room reserved for two.
  auto add = [&](unsigned short type, uint32_t value) {
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    a->rta_type = type;
    a->rta_len = RTA_LENGTH(4);
    std::memcpy(RTA_DATA(a), &value, 4);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_SPACE(4);
  };
  add(RTA_DST, ip);
  if (oif > 0) add(RTA_OIF, static_cast<uint32_t>(oif));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int link = 0;
  if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
    }
    int len = static_cast<int>(n);
    // The test of n comes first because buf holds nothing readable after a failed receive.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != RTM_NEWROUTE) break;  // an error: no route
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
      // Local, blackhole and unreachable routes end here with link still 0.
      if (route->rtm_type != RTN_UNICAST) break;
      int attributes = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(route); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) std::memcpy(&link, RTA_DATA(a), 4);
      }
      break;
    }
  }
  close(fd);
  return link;
}

std::map<int, LinkDNS> ReadLinkDNS(const std::map<std::string, int>& names, const std::string& resolv_conf) {
  std::map<int, LinkDNS> out;
  std::vector<Declared> servers;
  // The connection lives only for this block and is released before the route lookups begin.
  if (Connection bus(SystemBus()); bus.p != nullptr) {
    ReadResolved(bus.p, servers, out);
    ReadNetworkManager(bus.p, names, servers, out);
  }
  ReadResolvConf(resolv_conf, servers);
  for (const Declared& server : servers) {
    if (!Routable(server.ip)) continue;
    const int link = RouteOutputLink(server.ip, server.index);
    // A server declared for link 3 is dropped if the lookup answers 2, while one with index 0 is
    // accepted on whatever link the kernel names.
    if (link == 0 || (server.index != 0 && link != server.index)) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &server.ip, text, sizeof text);
    // The same address often comes from a daemon and from the file; it is listed once for the
    // link, at its first position.
    AddOnce(out[link].servers, text);
  }
  return out;
}

}  // namespace brindlex::standin
