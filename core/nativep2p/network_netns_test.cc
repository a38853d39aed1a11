// The network object against real services inside namespaces the test
// makes: host "a" has two service links to "srv" (eth0, and "svc1" added
// here), with one dnsmasq as the system resolver that answers only a fake IP
// and one as svc1's own DNS server that answers the real address.
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/net/errors.h"
#include "core/net/std_net.h"
#include "core/net/tcp_socket.h"
#include "core/net/testing/test_pki.h"
#include "core/net/tls_client.h"
#include "core/stun/packet_adapters.h"
#include "core/stun/relay_conn.h"
#include "core/stun/turn_client.h"
#include "core/ice/agent_options.h"
#include "core/ice/testing/gathered.h"
#include "core/webrtc/peer_connection.h"
#include "core/nativep2p/dns_lookup.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/socket_binding.h"
#include "tests/netns/netns.h"

namespace brindlex::nativep2p {
namespace {

using namespace std::chrono_literals;
using testing::netns::Topology;

// A macro and not a function, because GTEST_SKIP returns from the function it is written in and
// must leave the test body itself.
#define SKIP_WITHOUT_NAMESPACES() \
  if (!testing::netns::Available()) GTEST_SKIP() << "network namespaces need root"

// The two ends of the svc1 link: .2 is the interface in "a", .1 is its peer in "srv", where the
// service's DNS server listens.
const net::IPAddr kServiceHost = *net::IPAddr::Parse("10.77.4.2");
const net::IPAddr kServiceServer = *net::IPAddr::Parse("10.77.4.1");

// Keeps events in memory for the assertions. Events can arrive from several threads while a test
// reads, so each access takes the lock and the readers hand out copies.
class Recorder : public PathCapture {
 public:
  void Record(std::string_view kind, CaptureFields fields) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(kind), std::move(fields));
  }
  void ObserveICE(const Network&, const ice::PathEvent& event) override {
    std::lock_guard lock(mu_);
    // Just the kind and the URL are kept, which is enough to check that no event names the real
    // host.
    ice_.emplace_back(event.Kind, event.ServiceURL);
  }
  // The agent's path events as (kind, server URL).
  std::vector<std::pair<std::string, std::string>> ICE() {
    std::lock_guard lock(mu_);
    return ice_;
  }
  // The events of one kind, each as its fields.
  std::vector<std::map<std::string, std::string>> Of(std::string_view kind) {
    std::lock_guard lock(mu_);
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& [k, fields] : events_) {
      // The copy into a map lets tests index by field name; a field the event lacks then reads as
      // an empty string.
      if (k == kind) out.emplace_back(fields.begin(), fields.end());
    }
    return out;
  }
  // The ends of the timed operations of one kind.
  std::vector<std::map<std::string, std::string>> Ended(std::string_view kind) {
    auto out = Of(kind);
    // Keeps whatever is not a start, so completed and failed operations both count as ended.
    std::erase_if(out, [](auto& fields) { return fields["phase"] == "started"; });
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, CaptureFields>> events_;
  std::vector<std::pair<std::string, std::string>> ice_;
};

// Counts matching lines, not matches: a line holding the needle twice adds one. A file that cannot
// be opened gives 0, which lets Build poll a log that does not exist yet.
size_t CountLines(const std::string& path, const std::string& needle) {
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line.find(needle) != std::string::npos;
  return n;
}

// The topology with svc1 and both DNS servers started.
struct ServiceNetwork {
  std::unique_ptr<Topology> topo;
  std::string system_log, service_log;
  Service svc1;

  Error Build() {
    auto made = Topology::Create();
    if (!made) return made.error();
    topo = std::move(*made);
    // The ip command needs the namespace's own name to put the far end of the pair straight into
    // it.
    const std::string srv = topo->Namespace("srv");
    // Creating the pair in "a" also makes svc1p in "srv", so these steps have to precede the ones
    // run there.
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "svc1", "type", "veth", "peer", "name", "svc1p", "netns", srv},
             {"ip", "addr", "add", "10.77.4.2/24", "dev", "svc1"},
             {"ip", "link", "set", "svc1", "up"}}) {
      if (Error err = topo->Exec("a", step)) return err;
    }
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "10.77.4.1/24", "dev", "svc1p"}, {"ip", "link", "set", "svc1p", "up"}}) {
      if (Error err = topo->Exec("srv", step)) return err;
    }
    system_log = topo->dir() + "/system-dns.log";
    service_log = topo->dir() + "/service-dns.log";
    if (Error err = topo->StartDNS({{"turn.test", {*net::IPAddr::Parse("198.18.0.5")}},
                                    {"mixed.test", {*net::IPAddr::Parse("198.18.0.6"), topo->IPv4("srv")}},
                                    {"both.test", {topo->IPv4("srv")}}},
                                   system_log)) {
      return err;
    }
    auto pid = topo->Spawn("srv",
                           {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                            "--user=root", "--port=53", "--bind-interfaces", "--listen-address=10.77.4.1",
                            "--local=/test/", "--pid-file=" + topo->dir() + "/service-dns.pid", "--log-queries",
                            "--log-facility=-", "--host-record=turn.test,10.77.4.1",
                            "--host-record=both.test,10.77.4.1", "--host-record=v6only.test,fd00::5"},
                           service_log);
    if (!pid) return pid.error();
    // Waits up to 500 times 10 ms, about 5 s, for the startup line; the check after the loop turns
    // a server that did not come up into an error.
    for (int i = 0; i < 500 && CountLines(service_log, "started") == 0; ++i) std::this_thread::sleep_for(10ms);
    if (CountLines(service_log, "started") == 0) return NewError("service dnsmasq did not start");
    // Interface indexes belong to a namespace, so the name has to be looked up inside "a".
    return topo->RunIn("a", [&] {
      svc1 = Service{"svc-1", "svc1", static_cast<int>(if_nametoindex("svc1")), kServiceHost, {kServiceServer}, ""};
    });
  }

  // Points the network's own system resolver at the server on srv's first address, the one with
  // the fake answers. Base below gives the platform dialer the same server, so both see the same
  // system DNS.
  NetworkSettings Settings(std::shared_ptr<Recorder> capture) const {
    NetworkSettings settings;
    settings.capture = std::move(capture);
    settings.system_resolver.servers = {net::Addr::UDP(topo->IPv4("srv"), 53)};
    return settings;
  }
  std::shared_ptr<net::StdNet> Base() const {
    net::StdNetOptions options;
    options.resolver.servers = {net::Addr::UDP(topo->IPv4("srv"), 53)};
    return std::make_shared<net::StdNet>(options);
  }
};

protocol::P2PICEServer NetnsServer(std::vector<std::string> urls) {
  protocol::P2PICEServer server;
  server.urls = std::move(urls);
  return server;
}

// Service hints naming one address for url.
std::string Hints(const std::string& url, const std::string& ip) {
  // The expiry lies at the start of the year 2100, so the hint is still valid whenever the test
  // runs. The url has to be the server's own, as a hint belongs to one url.
  return R"({"cloud_instance_id":"cloud","config_revision":1,"services":[{"url":")" + url + R"(","ips":[")" + ip +
         R"("],"resolved_at_unix":1,"expires_at_unix":4102444800}]})";
}

TEST(NetworkNetnsTest, FakeIPAnswerIsBypassedThroughAPhysicalService) {
  SKIP_WITHOUT_NAMESPACES();
  ServiceNetwork sn;
  ASSERT_FALSE(sn.Build()) << "topology";
  std::shared_ptr<net::TCPListenerSocket> listener;
  // RunIn returns an error, so ASSERT_FALSE means that the step worked. A socket stays in the
  // namespace it was created in, so the listener keeps serving "srv" after the call returns.
  ASSERT_FALSE(sn.topo->RunIn("srv", [&] {
    listener = *net::ListenTCP("tcp4", net::Addr::TCP(kServiceServer, 0));
  }));
  // The listener asked for port 0, so the kernel's choice has to be read back before it can go
  // into the URL.
  const std::string port = std::to_string(listener->LocalAddr().port);
  ASSERT_FALSE(sn.topo->RunIn("a", [&] {
    auto capture = std::make_shared<Recorder>();
    auto network = newNetwork(Context::Background(), {NetnsServer({"turn:turn.test:" + port + "?transport=tcp"})},
                              sn.Base(), {sn.svc1}, sn.Settings(capture));
    // Nothing accepts on the listener: the kernel completes the handshake from its backlog, which
    // is enough for the dial to succeed.
    auto conn = network->Dial("tcp", "native-1.invalid:" + port);
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    EXPECT_EQ((*conn)->RemoteAddr().String(), "10.77.4.1:" + port);
    // Read from the socket itself, so it checks the actual binding and not what the network says
    // about it.
    EXPECT_EQ(*observedBinding(**conn), sn.svc1.index);
    auto bypass = capture->Of("ordinary_fakeip_physical_bypass");
    ASSERT_EQ(bypass.size(), 1u);
    // No hints are configured in this test, so the address comes from a query to the interface's
    // DNS server.
    EXPECT_EQ(bypass[0]["origin"], "interface_dns");
    EXPECT_EQ(bypass[0]["interface"], std::to_string(sn.svc1.index));
    EXPECT_EQ(bypass[0]["address"], "10.77.4.1");
    EXPECT_EQ(bypass[0]["port"], port);

    // No bypass for IPv6 streams, for a mixed answer (its real address is
    // used on the default route), or without physical services.
    auto endpoint = *network->endpointFor("native-1.invalid:" + port);
    // Called directly on the endpoint, without a dial, so the result shows the choice of target
    // alone.
    EXPECT_FALSE(network->ordinaryStreamTarget(Context::Background(), endpoint, "tcp6"));
    Endpoint mixed = endpoint;
    mixed.host = "mixed.test";
    auto target = network->ordinaryStreamTarget(Context::Background(), mixed, "tcp");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->address, sn.topo->IPv4("srv").String());
    EXPECT_EQ(target->service.index, 0);
    // Still the one event from the dial: neither the IPv6 nor the mixed case added another.
    EXPECT_EQ(capture->Of("ordinary_fakeip_physical_bypass").size(), 1u);
    // Same server and same fake answer as before; the empty service list is what differs.
    auto bare = newNetwork(Context::Background(), {NetnsServer({"turn:turn.test:" + port + "?transport=tcp"})}, sn.Base(),
                           {}, sn.Settings(capture));
    EXPECT_FALSE(bare->ordinaryStreamTarget(Context::Background(), *bare->endpointFor("native-1.invalid:" + port), "tcp"));
    EXPECT_FALSE(network->Close());
  }));
  // The service's lookup went to its own server, from its own address.
  EXPECT_EQ(CountLines(sn.service_log, "query[A] turn.test from 10.77.4.2"), 1u);
}

TEST(NetworkNetnsTest, EnhancedAddressesComeInOriginOrderAndHintsServeTheBypass) {
  SKIP_WITHOUT_NAMESPACES();
  ServiceNetwork sn;
  ASSERT_FALSE(sn.Build()) << "topology";
  ASSERT_FALSE(sn.topo->RunIn("a", [&] {
    // Two names on purpose: both.test has a real answer from each server, while turn.test has just
    // a fake one from the system resolver.
    const std::string udp = "turn:both.test:3478", tcp = "turn:turn.test:3478?transport=tcp";
    protocol::P2PICEServer hinted = NetnsServer({udp});
    // The hints use two different addresses that no server returns, so a result of .9 or .8 shows
    // which hint was used.
    hinted.service_addresses.text = Hints(udp, "203.0.114.9");
    protocol::P2PICEServer bypassed = NetnsServer({tcp});
    bypassed.service_addresses.text = Hints(tcp, "203.0.114.8");
    auto capture = std::make_shared<Recorder>();
    // native-1: the ordinary alias of tcp; native-2 and native-3: udp and
    // tcp on the hint-only source; native-4 and native-5: the same on svc1.
    auto network = newNetwork(Context::Background(), {hinted, bypassed}, sn.Base(), {sn.svc1}, sn.Settings(capture));
    auto endpoint = network->endpointFor("native-4.invalid:3478");
    // These checks pin down the alias numbering that the rest of the test relies on: native-4 has
    // to be the UDP url on svc1.
    ASSERT_TRUE(endpoint);
    ASSERT_EQ(endpoint->source.index, sn.svc1.index);
    ASSERT_EQ(endpoint->url, udp);

    // svc1's own answer first, then the system resolver's, then the hint.
    auto chosen = network->resolveAt(Context::Background(), *endpoint);
    ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
    const std::string srv = sn.topo->IPv4("srv").String();
    const std::vector<std::string> addresses = {"10.77.4.1", srv, "203.0.114.9"};
    const std::vector<std::string> origins = {"interface_dns", "system_dns", "service_hint"};
    auto selected = capture->Of("enhanced_address_selected");
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0]["addresses"], "10.77.4.1," + srv + ",203.0.114.9");
    // The network's rotation picks the entry: a rotation of 4 gives 4 % 3 = 1, the system
    // resolver's address. The recorded origin has to come from the same position as the address.
    const size_t index = static_cast<size_t>(network->rotation() % 3);
    EXPECT_EQ(chosen->String(), addresses[index]);
    EXPECT_EQ(selected[0]["origin"], origins[index]);

    // A service whose servers answer only IPv6 gives nothing usable.
    Endpoint v6 = *endpoint;
    // This name exists at the service's server alone, with just fd00::5, and clearing the hints
    // removes the last other source of an IPv4 address.
    v6.host = "v6only.test";
    v6.hints.clear();
    auto none = network->resolveAt(Context::Background(), v6);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().text().starts_with("native service address slot 0 unavailable")) << none.error().text();
    EXPECT_EQ(capture->Of("enhanced_resolution_failed").size(), 1u);

    // The bypass of a fake-only system answer takes the hint without asking
    // the service's servers.
    auto target = network->ordinaryStreamTarget(Context::Background(), *network->endpointFor("native-1.invalid:3478"),
                                                "tcp");
    ASSERT_TRUE(target);
    // The hint of the TCP url, not the .9 that belongs to the UDP one.
    EXPECT_EQ(target->address, "203.0.114.8");
    EXPECT_EQ(target->service.index, sn.svc1.index);
    auto bypass = capture->Of("ordinary_fakeip_physical_bypass");
    ASSERT_EQ(bypass.size(), 1u);
    EXPECT_EQ(bypass[0]["origin"], "service_hint");
  }));
  // The hint sufficed: turn.test did not reach the service's server at all.
  EXPECT_EQ(CountLines(sn.service_log, "query[A] turn.test"), 0u);
}

TEST(NetworkNetnsTest, NetworksOfOneGenerationShareOneQuery) {
  SKIP_WITHOUT_NAMESPACES();
  ServiceNetwork sn;
  ASSERT_FALSE(sn.Build()) << "topology";
  ASSERT_FALSE(sn.topo->RunIn("a", [&] {
    auto owner = NewPreparationOwner("/nonexistent", "desktop", nullptr);
    // Long enough for every network to join the running query.
    owner->setResolve([](const Context& ctx, PathCapture* capture, const Service& service, const LookupQuery& query) {
      ctx.WaitFor(300ms);
      return lookupService(ctx, capture, service, query, {});
    });
    // All networks made here share one owner; the generation decides whether they may share a
    // query as well.
    auto make = [&](uint64_t generation, std::shared_ptr<Recorder> capture) {
      NetworkSettings settings = sn.Settings(capture);
      settings.preparation = owner;
      settings.snapshot_generation = generation;
      return newNetwork(Context::Background(), {}, sn.Base(), {sn.svc1}, settings);
    };
    auto capture = std::make_shared<Recorder>();
    std::vector<std::shared_ptr<Network>> networks;
    for (int i = 0; i < 3; ++i) networks.push_back(make(1, capture));
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (auto& network : networks) {
      // The pointer is captured by value, so each thread holds a network of its own while the loop
      // moves on.
      threads.emplace_back([&, network] {
        auto ips = network->lookupCachedAt(Context::Background(), sn.svc1, "turn.test", 4);
        if (ips && *ips == std::vector<net::IPAddr>{kServiceServer}) ++answered;
      });
      std::this_thread::sleep_for(20ms);  // keeps the waiter order fixed
    }
    for (auto& t : threads) t.join();
    // Each waiter gets the full answer, not just the one whose call started the query.
    EXPECT_EQ(answered.load(), 3);
    auto waits = capture->Ended("dns_result_wait");
    ASSERT_EQ(waits.size(), 3u);
    // Recorded as each waiter leaves, in no fixed order.
    std::sort(waits.begin(), waits.end(), [](auto& x, auto& y) { return x["waiters"] < y["waiters"]; });
    for (int i = 0; i < 3; ++i) {
      // The number is the waiter's place at joining: the first started the query and is not
      // coalesced, while the second and third joined it.
      EXPECT_EQ(waits[i]["waiters"], std::to_string(i + 1));
      EXPECT_EQ(waits[i]["coalesced"], i == 0 ? "false" : "true");
      // One identifier in all three waits ties them to the same query.
      EXPECT_EQ(waits[i]["shared_work_id"], waits[0]["shared_work_id"]);
      EXPECT_EQ(waits[i]["origin"], "shared_query");
      EXPECT_EQ(waits[i]["network_data_generation"], "1");
      EXPECT_EQ(waits[i]["reference"], privateReference("turn.test"));
    }
    // Every network now answers from its own cache.
    for (auto& network : networks) {
      EXPECT_TRUE(network->lookupCachedAt(Context::Background(), sn.svc1, "turn.test", 4).has_value());
    }
    waits = capture->Ended("dns_result_wait");
    // Events are appended, so entries 0 to 2 are still the shared waits and the later ones come
    // from the second round of lookups.
    for (size_t i = 3; i < waits.size(); ++i) EXPECT_EQ(waits[i]["cache_state"], "complete");
    // Six lookups through three networks have led to one query on the wire.
    EXPECT_EQ(CountLines(sn.service_log, "query[A] turn.test"), 1u);

    // Another generation never shares.
    EXPECT_TRUE(make(2, capture)->lookupCachedAt(Context::Background(), sn.svc1, "turn.test", 4).has_value());
    EXPECT_EQ(CountLines(sn.service_log, "query[A] turn.test"), 2u);

    // A name that does not exist is an answer too: cached, asked once.
    auto network = networks[0];
    for (int i = 0; i < 2; ++i) {
      // The service's server is authoritative for .test and has no such record, so it answers at
      // once with "no such host".
      auto missing = network->lookupCachedAt(Context::Background(), sn.svc1, "missing.test", 4);
      ASSERT_FALSE(missing.has_value());
      EXPECT_TRUE(Is(missing.error(), net::ErrNoSuchHost())) << missing.error().text();
    }
    // Two lookups, one query: the second was answered from the network's cache.
    EXPECT_EQ(CountLines(sn.service_log, "query[A] missing.test"), 1u);
    EXPECT_FALSE(owner->Close());
  }));
}

// No preparation owner is set here, so the cache under test is the network's own.
TEST(NetworkNetnsTest, PerNetworkCacheKeepsAnswersButNotTimeouts) {
  SKIP_WITHOUT_NAMESPACES();
  ServiceNetwork sn;
  ASSERT_FALSE(sn.Build()) << "topology";
  ASSERT_FALSE(sn.topo->RunIn("a", [&] {
    auto capture = std::make_shared<Recorder>();
    auto network = newNetwork(Context::Background(), {}, sn.Base(), {sn.svc1}, sn.Settings(capture));
    for (int i = 0; i < 2; ++i) {
      auto missing = network->lookupCachedAt(Context::Background(), sn.svc1, "missing.test");
      ASSERT_FALSE(missing.has_value());
    }
    EXPECT_EQ(CountLines(sn.service_log, "query[A] missing.test"), 1u);

    // A server that never answers: the 1.5 s bound ends the lookup, and the
    // next lookup asks again instead of inheriting the time-out.
    Service silent = sn.svc1;
    // The address is inside svc1's subnet but belongs to no host, so queries go out on the link
    // and nothing replies.
    silent.dns = {*net::IPAddr::Parse("10.77.4.9")};
    for (int i = 0; i < 2; ++i) {
      // turn.test was not looked up before on this network, so no cached answer can hide the
      // time-out.
      auto lost = network->lookupCachedAt(Context::Background(), silent, "turn.test");
      ASSERT_FALSE(lost.has_value());
      EXPECT_TRUE(Is(lost.error(), ErrTimeout())) << lost.error().text();
    }
    auto waits = capture->Ended("dns_result_wait");
    // Two waits for missing.test come first, then two for turn.test; the indexes below rely on
    // this order, which holds because the lookups run one after another.
    ASSERT_EQ(waits.size(), 4u);
    EXPECT_EQ(waits[1]["cache_state"], "complete");
    // Each wait is a timed operation: begun with its origin, the name only
    // as its private reference, and ended under the same identifier.
    auto started = capture->Of("dns_result_wait");
    // The counterpart of Ended: keeps the start events, so that starts and ends can be paired by
    // index.
    std::erase_if(started, [](auto& fields) { return fields["phase"] != "started"; });
    ASSERT_EQ(started.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(started[i]["origin"], "attempt_cache");
      EXPECT_EQ(started[i]["family"], "any");
      EXPECT_EQ(started[i]["reference"], privateReference(i < 2 ? "missing.test" : "turn.test"));
      EXPECT_EQ(started[i]["operation_id"], waits[i]["operation_id"]);
      // Just the second lookup of missing.test finds a finished entry. The fourth wait is pending
      // again because the third left no answer behind.
      EXPECT_EQ(started[i]["cache_state"], i == 1 ? "complete" : "pending");
      // Searches each field for ".test", so a name that slipped into any of them would fail here.
      for (const auto& [key, value] : started[i]) EXPECT_EQ(value.find(".test"), std::string::npos) << key;
    }
    // "No such host" ends a wait as failed even though the answer itself is cached.
    EXPECT_EQ(waits[0]["phase"], "failed");
    EXPECT_EQ(waits[3]["phase"], "failed");
    // The answer is recorded under the wait that ran the lookup.
    auto failed = capture->Of("dns_failed");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed[0]["parent_operation_id"], started[0]["operation_id"]);
    EXPECT_EQ(failed[0]["family"], "any");
    EXPECT_EQ(failed[0]["ice_generation"], "0");
    // Neither turn.test wait joined another lookup: the first had already timed out when the
    // second began.
    EXPECT_EQ(waits[2]["coalesced"], "false");
    EXPECT_EQ(waits[3]["coalesced"], "false");
    EXPECT_EQ(waits[3]["cache_state"], "pending");
  }));
}

TEST(NetworkNetnsTest, LastWaiterLeavingCancelsTheQueryAndCachesNothing) {
  SKIP_WITHOUT_NAMESPACES();
  ServiceNetwork sn;
  ASSERT_FALSE(sn.Build()) << "topology";
  ASSERT_FALSE(sn.topo->RunIn("a", [&] {
    auto owner = NewPreparationOwner("/nonexistent", "desktop", nullptr);
    std::atomic<int> calls{0};
    std::atomic<bool> slow{true};
    // The hook is entered from more than one thread, as the waiter below makes its lookup on its
    // own, so access to work needs the lock.
    std::mutex work_mu;
    Context work = Context::Background();  // the context of the last query started
    owner->setResolve([&](const Context& ctx, PathCapture* capture, const Service& service, const LookupQuery& query)
                          -> Result<std::vector<net::IPAddr>> {
      {
        std::lock_guard lock(work_mu);
        work = ctx;
      }
      ++calls;
      // In slow mode the query waits up to 5 s and leaves early with the context's error if it is
      // cancelled. Once slow is off, it goes straight to the real lookup.
      if (slow && ctx.WaitFor(5s)) return Fail(ctx.Err());
      return lookupService(ctx, capture, service, query, {});
    });
    auto capture = std::make_shared<Recorder>();
    NetworkSettings settings = sn.Settings(capture);
    settings.preparation = owner;
    settings.snapshot_generation = 1;
    auto network = newNetwork(Context::Background(), {}, sn.Base(), {sn.svc1}, settings);

    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The only waiter leaves once its query runs.
    std::thread canceller([&, cancel = cancel] {
      // Waits for the hook to be entered, at most 2500 times 2 ms or 5 s, so that the cancellation
      // hits a running query and not a lookup that has not begun.
      for (int i = 0; i < 2500 && calls.load() == 0; ++i) std::this_thread::sleep_for(2ms);
      cancel(Error());
    });
    auto gone = network->lookupCachedAt(ctx, sn.svc1, "turn.test");
    // Joined before the assertions, because a failed ASSERT returns at once and destroying a
    // joinable thread ends the program.
    canceller.join();
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(Is(gone.error(), ErrCancelled())) << gone.error().text();

    slow = false;
    auto again = network->lookupCachedAt(Context::Background(), sn.svc1, "turn.test");
    ASSERT_TRUE(again.has_value()) << again.error().text();
    // One call for the abandoned query and one for this lookup; a kept result would have left the
    // count at 1.
    EXPECT_EQ(calls.load(), 2);
    auto waits = capture->Ended("dns_result_wait");
    ASSERT_EQ(waits.size(), 2u);
    // Only an answer taken from the cache has a cache state.
    EXPECT_EQ(waits[1]["cache_state"], "");
    EXPECT_EQ(waits[0]["phase"], "failed");
    // A new identifier shows that the second lookup did not attach itself to the cancelled query.
    EXPECT_NE(waits[1]["shared_work_id"], waits[0]["shared_work_id"]);

    // Two networks wait on one query: the first leaving does not end it,
    // the last one does, and neither network keeps an answer.
    slow = true;
    auto second = newNetwork(Context::Background(), {}, sn.Base(), {sn.svc1}, settings);
    auto [ctx_a, cancel_a] = Context::WithCancel(Context::Background());
    auto [ctx_b, cancel_b] = Context::WithCancel(Context::Background());
    // The baseline is 2 here; the counts below are relative to it, so they concern both.test
    // alone.
    const int before = calls.load();
    Result<std::vector<net::IPAddr>> gone_b = std::vector<net::IPAddr>{};
    std::thread waiter([&, ctx_b = ctx_b] { gone_b = second->lookupCachedAt(ctx_b, sn.svc1, "both.test"); });
    for (int i = 0; i < 1000 && calls.load() == before; ++i) std::this_thread::sleep_for(2ms);
    // The query of the second network has to be running before the first one asks; otherwise the
    // lookup below would start a query instead of joining it.
    ASSERT_EQ(calls.load(), before + 1);
    std::thread first_leaves([cancel_a = cancel_a] {
      // Gives the lookup on the main thread time to join the running query before it is cancelled.
      std::this_thread::sleep_for(100ms);
      cancel_a(Error());
    });
    auto gone_a = network->lookupCachedAt(ctx_a, sn.svc1, "both.test");
    first_leaves.join();
    ASSERT_FALSE(gone_a.has_value());
    {
      std::lock_guard lock(work_mu);
      // work is the context handed to the query, so this checks the query itself and not just what
      // its waiters saw.
      EXPECT_FALSE(work.Done()) << "the query ended while a network still waited";
    }
    // Now the last waiter goes. After the join its lookup has returned, so the query's context
    // must be done too.
    cancel_b(Error());
    waiter.join();
    ASSERT_FALSE(gone_b.has_value());
    EXPECT_TRUE(Is(gone_b.error(), ErrCancelled())) << gone_b.error().text();
    {
      std::lock_guard lock(work_mu);
      EXPECT_TRUE(work.Done());
    }
    slow = false;
    for (const auto& waited : {network, second}) {
      auto answered = waited->lookupCachedAt(Context::Background(), sn.svc1, "both.test");
      EXPECT_TRUE(answered.has_value()) << answered.error().text();
    }
    // Each network asked afresh: nothing of the abandoned query was kept.
    EXPECT_EQ(calls.load(), before + 3);
    EXPECT_FALSE(owner->Close());
  }));
}

TEST(NetworkNetnsTest, RelayThroughAnOrdinaryTURNOverTLSAlias) {
  SKIP_WITHOUT_NAMESPACES();
  auto made = Topology::Create();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  auto topo = std::move(*made);
  const net::IPAddr srv4 = topo->IPv4("srv");
  // Both authorities issue for the same name, so the failure in the second round comes from the
  // trust root and not from a host name mismatch.
  const auto pki = net::testing::MakeTestPKI({"turn.test"}, {});
  const auto other = net::testing::MakeTestPKI({"turn.test"}, {});
  ASSERT_FALSE(topo->StartDNS({{"turn.test", {srv4}}}, topo->dir() + "/dns.log"));
  // The server presents the first certificate in both rounds; what changes is the root the network
  // is given.
  ASSERT_FALSE(topo->StartTURN({.cert_pem = pki.server.cert_pem, .key_pem = pki.server.key_pem},
                               topo->dir() + "/turn.log"));
  protocol::P2PICEServer server = NetnsServer({"turns:turn.test:5349"});
  server.username = "user";
  server.credential = "pass";
  ASSERT_FALSE(topo->RunIn("a", [&] {
    // The round that must succeed comes first, so the later refusal cannot be put down to a server
    // that was not running.
    for (const std::string* roots : {&pki.ca.cert_pem, &other.ca.cert_pem}) {
      const bool trusted = roots == &pki.ca.cert_pem;
      net::StdNetOptions options;
      options.resolver.servers = {net::Addr::UDP(srv4, 53)};
      NetworkSettings settings;
      settings.roots = *roots;
      auto network = newNetwork(Context::Background(), {server}, std::make_shared<net::StdNet>(options), {}, settings);
      // The stack only ever sees the alias.
      ASSERT_EQ(network->Configuration().at(0).urls, std::vector<std::string>{"turns:native-1.invalid:5349?transport=tcp"});
      auto conn = network->Dial("tcp", "native-1.invalid:5349");
      if (!trusted) {
        ASSERT_FALSE(conn.has_value());
        // The handshake is part of Dial, so the caller gets an error and no connection when the
        // certificate does not verify.
        EXPECT_TRUE(conn.error().text().starts_with("authenticate original TURN TLS service: ")) << conn.error().text();
        // A connection that failed authentication must not stay in the network's list of open
        // ones.
        EXPECT_EQ(network->trackedCount(), 0u);
        continue;
      }
      ASSERT_TRUE(conn.has_value()) << conn.error().text();
      EXPECT_EQ((*conn)->RemoteAddr().ip, srv4);
      stun::TURNClientConfig config;
      // TURN messages are exchanged as packets, so the stream the network dialed is wrapped before
      // the client gets it.
      config.conn = std::make_shared<stun::StreamPacketConn>(*conn);
      config.server_addr = (*conn)->RemoteAddr();
      config.username = "user";
      config.password = "pass";
      config.reliable = true;
      auto client = stun::TURNClient::New(config);
      ASSERT_TRUE(client.has_value()) << client.error().text();
      ASSERT_FALSE((*client)->Listen());
      auto relay = (*client)->Allocate();
      ASSERT_TRUE(relay.has_value()) << relay.error().text();
      // An allocation on the server's address shows that the login and the whole path through the
      // alias work, beyond the handshake.
      EXPECT_EQ((*relay)->LocalAddr().ip, srv4);
      (*relay)->Close();
      (*client)->Close();
      EXPECT_FALSE(network->Close());
    }
  }));
}

TEST(NetworkNetnsTest, AVanishedServiceInterfaceFailsByItsErrno) {
  SKIP_WITHOUT_NAMESPACES();
  ServiceNetwork sn;
  ASSERT_FALSE(sn.Build()) << "topology";
  ASSERT_FALSE(sn.topo->RunIn("a", [&] {
    // native-1 is the ordinary TCP alias; native-2 (UDP) and native-3 (TCP)
    // are bound to svc1, which goes away once the network is built.
    auto network = newNetwork(Context::Background(),
                              {NetnsServer({"turn:10.77.4.1:3478", "turn:10.77.4.1:3478?transport=tcp"})}, sn.Base(),
                              {sn.svc1}, sn.Settings(nullptr));
    ASSERT_TRUE(network->endpointFor("native-3.invalid:3478"));
    // Deleting one end of a veth pair removes the other as well. It happens after the network is
    // built, which therefore still holds the old index.
    ASSERT_FALSE(sn.topo->Exec("a", {"ip", "link", "del", "svc1"}));
    // The kernel may report a missing interface by either number, so both are accepted.
    auto vanished = [](const Error& err) { return net::IsErrno(err, ENXIO) || net::IsErrno(err, ENODEV); };

    auto socket = network->ListenUDP("udp4", std::nullopt);
    // Opening the socket succeeds although svc1 is gone: binding to the interface is left to the
    // first write, which is where the error shows.
    ASSERT_TRUE(socket.has_value()) << socket.error().text();
    const uint8_t byte = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {  // still unbound: each write tries again
      auto written = (*socket)->WriteTo({&byte, 1}, net::Addr::UDP(net::IPAddr::V4(240, 0, 0, 2), 3478));
      ASSERT_FALSE(written.has_value());
      EXPECT_TRUE(written.error().text().starts_with("bind physical ICE socket: ")) << written.error().text();
      EXPECT_TRUE(vanished(written.error())) << written.error().text();
    }
    // The index stays 0 after both failures, so a failed bind is not mistaken for a bound socket.
    // The cast to a reference throws if the socket lacks this interface.
    EXPECT_EQ(dynamic_cast<ice::nativeInterfaceSocket&>(**socket).NativeICEInterface(), 0);

    // A TCP dial has no later write to wait for, so here the same cause comes out of Dial itself,
    // under its own prefix.
    auto conn = network->Dial("tcp", "native-3.invalid:3478");
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().text().starts_with("dial native ICE service: ")) << conn.error().text();
    EXPECT_TRUE(vanished(conn.error())) << conn.error().text();
    EXPECT_FALSE(network->Close());
  }));
}

TEST(NetworkNetnsTest, AgentGathersARelayThroughAnOrdinaryTLSAliasWithoutSeeingTheHost) {
  SKIP_WITHOUT_NAMESPACES();
  auto made = Topology::Create();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  auto topo = std::move(*made);
  const net::IPAddr srv4 = topo->IPv4("srv");
  const auto pki = net::testing::MakeTestPKI({"turn.test"}, {});
  ASSERT_FALSE(topo->StartDNS({{"turn.test", {srv4}}}, topo->dir() + "/dns.log"));
  ASSERT_FALSE(topo->StartTURN({.cert_pem = pki.server.cert_pem, .key_pem = pki.server.key_pem},
                               topo->dir() + "/turn.log"));
  protocol::P2PICEServer server = NetnsServer({"turns:turn.test:5349"});
  server.username = "user";
  server.credential = "pass";
  ASSERT_FALSE(topo->RunIn("a", [&] {
    net::StdNetOptions options;
    options.resolver.servers = {net::Addr::UDP(srv4, 53)};
    auto capture = std::make_shared<Recorder>();
    NetworkSettings settings;
    settings.roots = pki.ca.cert_pem;
    settings.capture = capture;
    // The network's resolver and the platform dialer's are configured separately; both point at
    // the one DNS server of this topology.
    settings.system_resolver.servers = {net::Addr::UDP(srv4, 53)};
    auto network = newNetwork(Context::Background(), {server}, std::make_shared<net::StdNet>(options), {}, settings);

    // What the peer connection does with the network.
    webrtc::SettingEngine engine;
    // Fills the engine with the network and the proxy dialer, which are handed to the agent
    // further down.
    network->Configure(engine);
    const webrtc::Configuration config = network->Configuration(webrtc::Configuration{});
    ice::AgentConfig agent_config;
    for (const webrtc::IceServer& entry : config.ice_servers) {
      for (const std::string& url : entry.urls) {
        auto uri = stun::ParseURI(url);
        ASSERT_TRUE(uri.has_value()) << url;
        // The credentials are not part of the URL, so they are copied into each parsed entry by
        // hand.
        uri->username = entry.username;
        uri->password = entry.credential;
        agent_config.Urls.push_back(*uri);
      }
    }
    ASSERT_EQ(agent_config.Urls.size(), 1u);
    EXPECT_EQ(agent_config.Urls[0].host, "native-1.invalid");
    agent_config.NetworkTypes = {ice::NetworkType::kUDP4, ice::NetworkType::kTCP4};
    // Relay candidates alone, so that the single server has to produce exactly one candidate.
    agent_config.CandidateTypes = {ice::CandidateType::kRelay};
    agent_config.Net = engine.network;
    agent_config.ProxyDialer = engine.ice_proxy_dialer;
    auto agent = ice::newAgentFromConfig(&agent_config, {});
    ASSERT_TRUE(agent.has_value()) << agent.error().text();
    // Set up before gathering starts, so that it is in place for the first candidate.
    ice::testing::Gathered gathered(**agent);
    ASSERT_FALSE((*agent)->GatherCandidates());
    ASSERT_TRUE(gathered.WaitComplete());
    auto relays = gathered.OfType(ice::CandidateType::kRelay);
    ASSERT_EQ(relays.size(), 1u);
    auto* relay = dynamic_cast<ice::CandidateRelay*>(relays[0].get());
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->Address(), srv4.String());
    // The network did the TLS handshake; the agent saw only the alias.
    EXPECT_EQ(relay->RelayProtocol(), "tls");
    EXPECT_EQ(relay->nativeService, "turns:native-1.invalid:5349?transport=tcp");
    auto events = capture->ICE();
    bool ready = false;
    for (const auto& [kind, url] : events) {
      // One event of this kind is enough, wherever it comes in the sequence.
      ready |= kind == "turn_allocation_ready";
      EXPECT_EQ(url.find("turn.test"), std::string::npos) << kind << " " << url;
    }
    EXPECT_TRUE(ready);
    // One dial, timed: started, then completed.
    auto dials = capture->Of("tcp_dial");
    // Exactly one start and one end: a retry or a second dial would add more events.
    ASSERT_EQ(dials.size(), 2u);
    EXPECT_EQ(dials[0]["phase"], "started");
    EXPECT_EQ(dials[1]["phase"], "completed");
    // The platform dialer's own lookup of the real host, by reference only.
    // One lookup, timed: started, then completed by the platform resolver
    // itself (not coalesced) under the same operation, a child of the dial.
    std::vector<std::map<std::string, std::string>> lookups;
    for (auto& lookup : capture->Of("dns_lookup")) {
      // Keeps the lookups made for the dial's "tcp" network; others would upset the count below.
      if (lookup["network"] == "tcp") lookups.push_back(lookup);
    }
    ASSERT_EQ(lookups.size(), 2u);
    for (auto& lookup : lookups) {
      EXPECT_EQ(lookup["reference"], privateReference("turn.test"));
      // The dialer's hooks run under the dial's context, which makes the lookup a child of the
      // dial.
      EXPECT_EQ(lookup["parent_operation_id"], dials[0]["operation_id"]);
    }
    EXPECT_EQ(lookups[0]["phase"], "started");
    EXPECT_EQ(lookups[1]["phase"], "completed");
    EXPECT_EQ(lookups[1]["operation_id"], lookups[0]["operation_id"]);
    EXPECT_EQ(lookups[1]["coalesced"], "false");
    // The count is the number of addresses the resolver returned, here srv's single one.
    EXPECT_EQ(lookups[1]["count"], "1");
    ASSERT_FALSE(capture->Of("tcp_connect").empty());
    // The last connect event is the end of the attempt, and it still names the real peer address
    // and port.
    EXPECT_EQ(capture->Of("tcp_connect").back()["peer"], srv4.String() + ":5349");
    EXPECT_EQ(capture->Of("tcp_connect").back()["phase"], "completed");
    EXPECT_EQ(capture->Of("tcp_connect").back()["parent_operation_id"], dials[0]["operation_id"]);
    (*agent)->Close();
    EXPECT_FALSE(network->Close());
  }));
}

}  // namespace
}  // namespace brindlex::nativep2p
