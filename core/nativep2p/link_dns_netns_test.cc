// The stand-in store's per-link DNS on the desktop set-ups where the
// resolver configuration does not name the servers a link really uses, each
// mirrored in a namespace: systemd-resolved (its stub 127.0.0.53 in the
// configuration, the per-link servers on D-Bus), NetworkManager with its
// dnsmasq (127.0.1.1, the per-device servers on D-Bus), and a VPN whose DNS
// server is reached through a policy-routed table. The daemons are stubs on a
// private bus of the test's own. In each, the snapshot gives every service
// the servers of its link, and a lookup of the TURN name bound to a service
// goes out of that service's link alone: the DNS server's log names the
// source address of every query, and each link has an address of its own.
//
//   a  eth0 10.77.1.2 ─ srv-a 10.77.1.1   srv (dnsmasq on 10.77.1.1,
//   a  up1  10.77.5.2 ─ up1p  10.77.5.1        10.77.5.1 and 10.99.0.53)
//   a  tun0 10.77.9.2 ─ tun0p 10.77.9.1
#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/nativep2p/dns_lookup.h"
#include "core/nativep2p/snapshot_reader.h"
#include "tests/netns/dbus_stub.h"
#include "tests/netns/netns.h"

namespace brindlex::nativep2p {
namespace {

using testing::dbus::PrivateBus;
using testing::dbus::StubObject;
using testing::netns::Topology;

constexpr auto kStoreLimit = std::chrono::milliseconds(120000);
const char* const kTURNAddress = "198.51.100.7";

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The namespaces with the extra uplinks, one dnsmasq in srv answering the
// TURN name on each server address, and the store switches.
class Desktop {
 public:
  void SetUp(const std::vector<std::string>& uplinks) {
    auto made = Topology::Create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    topo_ = std::move(*made);
    const std::string srv = topo_->Namespace("srv");
    for (const std::string& link : uplinks) {
      const std::string subnet = link == "up1" ? "5" : "9";
      for (const auto& step : std::vector<std::vector<std::string>>{
               {"ip", "link", "add", link, "type", "veth", "peer", "name", link + "p", "netns", srv},
               {"ip", "addr", "add", "10.77." + subnet + ".2/24", "dev", link},
               {"ip", "link", "set", link, "up"}}) {
        ASSERT_FALSE(topo_->Exec("a", step)) << step[1];
      }
      ASSERT_FALSE(topo_->Exec("srv", {"ip", "addr", "add", "10.77." + subnet + ".1/24", "dev", link + "p"}));
      ASSERT_FALSE(topo_->Exec("srv", {"ip", "link", "set", link + "p", "up"}));
    }
    ASSERT_FALSE(topo_->Exec("srv", {"ip", "link", "set", "lo", "up"}));
    ASSERT_FALSE(topo_->Exec("srv", {"ip", "addr", "add", "10.99.0.53/32", "dev", "lo"}));
    std::vector<std::string> dns = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                    "--no-hosts", "--user=root", "--port=53", "--bind-interfaces",
                                    "--listen-address=10.77.1.1", "--listen-address=10.99.0.53", "--local=/test/",
                                    "--pid-file=" + topo_->dir() + "/links-dns.pid", "--log-queries",
                                    "--log-facility=-", std::string("--host-record=turn.test,") + kTURNAddress};
    if (std::find(uplinks.begin(), uplinks.end(), "up1") != uplinks.end()) {
      dns.push_back("--listen-address=10.77.5.1");
    }
    log_ = topo_->dir() + "/links-dns.log";
    ASSERT_TRUE(topo_->Spawn("srv", dns, log_).has_value());
    ASSERT_FALSE(topo_->WaitForUDPPort("srv", 53));
    resolv_ = topo_->dir() + "/resolv.conf";
  }

  void WriteResolvConf(const std::string& text) { std::ofstream(resolv_) << text; }
  const std::string& resolvConf() const { return resolv_; }
  Topology& topo() { return *topo_; }

  int Index(const std::string& name) {
    int index = 0;
    EXPECT_FALSE(topo_->RunIn("a", [&] { index = static_cast<int>(if_nametoindex(name.c_str())); }));
    return index;
  }

  std::vector<Service> Read() {
    std::vector<Service> services;
    EXPECT_FALSE(topo_->RunIn("a", [&] {
      auto got = readSnapshot(Context::Background(), DefaultStoreTool(), kStoreLimit);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      services = *got;
    }));
    return services;
  }

  // The sources of the queries for the TURN name the server logged.
  std::vector<std::string> QuerySources() const {
    std::ifstream in(log_);
    std::vector<std::string> sources;
    std::string line;
    const std::string marker = "query[A] turn.test from ";
    while (std::getline(in, line)) {
      if (auto at = line.find(marker); at != std::string::npos) sources.push_back(line.substr(at + marker.size()));
    }
    return sources;
  }

  // Looks the TURN name up through the service and returns the sources of
  // the queries the server logged for it (waiting at most 5 s for the log).
  std::vector<std::string> LookUp(const Service& service) {
    const size_t before = QuerySources().size();
    EXPECT_TRUE(usesInterfaceDNS(service)) << service.name;
    EXPECT_FALSE(topo_->RunIn("a", [&] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
      auto answers = lookupService(ctx, nullptr, service, LookupQuery{"turn.test", 4}, net::ResolverOptions{});
      cancel(Error());
      ASSERT_TRUE(answers.has_value()) << service.name << ": " << answers.error().text();
      ASSERT_EQ(answers->size(), 1u) << service.name;
      EXPECT_EQ((*answers)[0].String(), kTURNAddress) << service.name;
    }));
    std::vector<std::string> sources = QuerySources();
    for (int i = 0; i < 100 && sources.size() <= before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sources = QuerySources();
    }
    return std::vector<std::string>(sources.begin() + static_cast<std::ptrdiff_t>(std::min(before, sources.size())),
                                    sources.end());
  }

 private:
  std::unique_ptr<Topology> topo_;
  std::string log_, resolv_;
};

const Service* Named(const std::vector<Service>& services, const std::string& name) {
  for (const Service& service : services) {
    if (service.name == name) return &service;
  }
  return nullptr;
}

std::vector<std::string> DNSTexts(const Service* service) {
  std::vector<std::string> out;
  if (service == nullptr) return out;
  for (const net::IPAddr& ip : service->dns) out.push_back(ip.String());
  return out;
}

#define SKIP_WITHOUT_NAMESPACES_OR_BUS()                                                         \
  if (!testing::netns::Available()) GTEST_SKIP() << "network namespaces need root";               \
  if (!testing::dbus::Available()) GTEST_SKIP() << "dbus-daemon is missing"

// Both uplinks' lookups leave by their own links only, and the snapshot
// lists eth0 with 10.77.1.1 and up1 with 10.77.5.1.
void ExpectTwoLinks(Desktop& desktop) {
  auto services = desktop.Read();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(DNSTexts(Named(services, "eth0")), std::vector<std::string>{"10.77.1.1"});
  EXPECT_EQ(DNSTexts(Named(services, "up1")), std::vector<std::string>{"10.77.5.1"});
  ASSERT_NE(Named(services, "eth0"), nullptr);
  ASSERT_NE(Named(services, "up1"), nullptr);
  for (const auto& [name, source] : {std::pair{"eth0", "10.77.1.2"}, std::pair{"up1", "10.77.5.2"}}) {
    auto sources = desktop.LookUp(*Named(services, name));
    ASSERT_FALSE(sources.empty()) << name;
    for (const std::string& from : sources) EXPECT_EQ(from, source) << name;
  }
}

std::string AddressBytes(const char* ip) {
  unsigned char raw[4];
  inet_pton(AF_INET, ip, raw);
  std::ostringstream out;
  out << "[byte " << int(raw[0]) << ", " << int(raw[1]) << ", " << int(raw[2]) << ", " << int(raw[3]) << "]";
  return out.str();
}

// systemd-resolved: the configuration names only its stub; the Manager's
// "DNS" gives each link its server (an IPv6 one and the stub itself as a
// global server are left out), "Domains" the search domains.
TEST(LinkDNSNetnsTest, SystemdResolvedGivesEachLinkItsServers) {
  SKIP_WITHOUT_NAMESPACES_OR_BUS();
  Desktop desktop;
  ASSERT_NO_FATAL_FAILURE(desktop.SetUp({"up1"}));
  desktop.WriteResolvConf("# stub\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch corp.test\n");
  auto bus = PrivateBus::Start();
  ASSERT_TRUE(bus.has_value()) << bus.error().text();
  const int eth0 = desktop.Index("eth0"), up1 = desktop.Index("up1");
  const std::string dns = "[(" + std::to_string(eth0) + ", 2, " + AddressBytes("10.77.1.1") + "), (" +
                          std::to_string(up1) + ", 10, [byte 0xfd, 0x77, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]), (" +
                          std::to_string(up1) + ", 2, " + AddressBytes("10.77.5.1") + "), (0, 2, " + AddressBytes("127.0.0.53") +
                          ")]";
  const std::string domains = "[(" + std::to_string(eth0) + ", 'corp.test', false), (" + std::to_string(up1) +
                              ", '~.', true)]";
  ASSERT_FALSE((*bus)->Serve("org.freedesktop.resolve1",
                             {StubObject{"/org/freedesktop/resolve1",
                                         {{"org.freedesktop.resolve1.Manager", {{"DNS", dns}, {"Domains", domains}}}}}}));
  ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", (*bus)->address());
  ScopedEnv veth("BRINDLEX_SCUTIL_VETH", "1");
  ScopedEnv conf("BRINDLEX_SCUTIL_RESOLV_CONF", desktop.resolvConf());
  ExpectTwoLinks(desktop);
  EXPECT_GT((*bus)->Reads(), 0);
}

// NetworkManager with its dnsmasq: the configuration names 127.0.1.1; each
// device's IPv4 configuration has its servers, in the current form
// ("NameserverData") on eth0 and the older one ("Nameservers") on up1; the
// loopback device has none.
TEST(LinkDNSNetnsTest, NetworkManagerGivesEachDeviceItsServers) {
  SKIP_WITHOUT_NAMESPACES_OR_BUS();
  Desktop desktop;
  ASSERT_NO_FATAL_FAILURE(desktop.SetUp({"up1"}));
  desktop.WriteResolvConf("# Generated by NetworkManager\nsearch corp.test\nnameserver 127.0.1.1\n");
  auto bus = PrivateBus::Start();
  ASSERT_TRUE(bus.has_value()) << bus.error().text();
  uint32_t up1_server = 0;
  inet_pton(AF_INET, "10.77.5.1", &up1_server);
  const std::string nm = "org.freedesktop.NetworkManager";
  const std::string base = "/org/freedesktop/NetworkManager";
  auto device = [&](int n, const std::string& name, const std::string& config) {
    return StubObject{base + "/Devices/" + std::to_string(n),
                      {{nm + ".Device", {{"IpInterface", "'" + name + "'"}, {"Ip4Config", "objectpath '" + config + "'"}}}}};
  };
  ASSERT_FALSE((*bus)->Serve(
      nm, {StubObject{base, {{nm, {{"Devices", "[objectpath '" + base + "/Devices/1', '" + base + "/Devices/2', '" +
                                                     base + "/Devices/3']"}}}}},
           device(1, "lo", "/"), device(2, "eth0", base + "/IP4Config/2"), device(3, "up1", base + "/IP4Config/3"),
           StubObject{base + "/IP4Config/2",
                      {{nm + ".IP4Config",
                        {{"NameserverData", "[{'address': <'10.77.1.1'>}]"}, {"Searches", "['corp.test']"}}}}},
           StubObject{base + "/IP4Config/3",
                      {{nm + ".IP4Config", {{"Nameservers", "[uint32 " + std::to_string(up1_server) + "]"}}}}}}));
  ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", (*bus)->address());
  ScopedEnv veth("BRINDLEX_SCUTIL_VETH", "1");
  ScopedEnv conf("BRINDLEX_SCUTIL_RESOLV_CONF", desktop.resolvConf());
  ExpectTwoLinks(desktop);
  EXPECT_GT((*bus)->Reads(), 0);
}

// A wg-quick style VPN: everything but the main table's specific routes goes
// through the tunnel's own table, by policy rules; the configuration names
// the VPN's server, which only the tunnel reaches. No daemon runs (no bus).
TEST(LinkDNSNetnsTest, APolicyRoutedVPNServerBelongsToTheTunnel) {
  SKIP_WITHOUT_NAMESPACES_OR_BUS();
  Desktop desktop;
  ASSERT_NO_FATAL_FAILURE(desktop.SetUp({"tun0"}));
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "route", "add", "default", "via", "10.77.9.1", "dev", "tun0", "table", "51820"},
           {"ip", "rule", "add", "not", "fwmark", "0xca6c", "table", "51820"},
           {"ip", "rule", "add", "table", "main", "suppress_prefixlength", "0"}}) {
    ASSERT_FALSE(desktop.topo().Exec("a", step)) << step[1];
  }
  desktop.WriteResolvConf("nameserver 10.99.0.53\n");
  ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + desktop.topo().dir() + "/no-bus");
  ScopedEnv veth("BRINDLEX_SCUTIL_VETH", "1");
  ScopedEnv conf("BRINDLEX_SCUTIL_RESOLV_CONF", desktop.resolvConf());
  auto services = desktop.Read();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].name, "eth0");  // the main table's default route
  EXPECT_EQ(DNSTexts(&services[0]), std::vector<std::string>{});
  EXPECT_FALSE(usesInterfaceDNS(services[0]));
  ASSERT_EQ(services[1].name, "tun0");
  EXPECT_EQ(DNSTexts(&services[1]), std::vector<std::string>{"10.99.0.53"});
  auto sources = desktop.LookUp(services[1]);
  ASSERT_FALSE(sources.empty());
  for (const std::string& from : sources) EXPECT_EQ(from, "10.77.9.2");
}

// Interface names holding the reply's own marks (one ending in "{", which
// would open a level, one in "}") or the escape character keep their
// services.
TEST(LinkDNSNetnsTest, OddInterfaceNamesKeepTheirServices) {
  if (!testing::netns::Available()) GTEST_SKIP() << "network namespaces need root";
  auto made = Topology::Create();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  auto& topo = **made;
  const std::vector<std::pair<std::string, std::string>> links = {{"up1{", "10.77.6.2/24"},
                                                                  {"x}", "10.77.7.2/24"},
                                                                  {"b\\x7b", "10.77.8.2/24"}};
  for (size_t i = 0; i < links.size(); ++i) {
    const auto& [name, address] = links[i];
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", name, "type", "veth", "peer", "name", "peer" + std::to_string(i)},
             {"ip", "addr", "add", address, "dev", name},
             {"ip", "link", "set", "peer" + std::to_string(i), "up"},
             {"ip", "link", "set", name, "up"}}) {
      ASSERT_FALSE(topo.Exec("a", step)) << name << " " << step[1];
    }
  }
  const std::string resolv = topo.dir() + "/resolv.conf";
  std::ofstream(resolv) << "nameserver 10.77.6.1\n";
  ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + topo.dir() + "/no-bus");
  ScopedEnv veth("BRINDLEX_SCUTIL_VETH", "1");
  ScopedEnv conf("BRINDLEX_SCUTIL_RESOLV_CONF", resolv);
  std::vector<std::string> names;
  ASSERT_FALSE(topo.RunIn("a", [&] {
    auto got = readSnapshot(Context::Background(), DefaultStoreTool(), kStoreLimit);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    for (const Service& service : *got) {
      names.push_back(service.name);
      if (service.name == "up1{") {
        EXPECT_EQ(DNSTexts(&service), std::vector<std::string>{"10.77.6.1"});
      }
      EXPECT_EQ(service.index, static_cast<int>(if_nametoindex(service.name.c_str()))) << service.name;
    }
  }));
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {"b\\x7b", "eth0", "up1{", "x}"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

}  // namespace
}  // namespace brindlex::nativep2p
