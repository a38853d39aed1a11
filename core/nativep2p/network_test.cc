/*
 * Builds networks with newNetwork and prepareNetwork over the machine's real network or a stub,
 * then checks what they hand out and what they record. The first tests cover the alias lists:
 * which URLs get an alias, how the numbers run, how a token leads back to its endpoint and what a
 * withdrawal hides. The next cover lifetime and reporting: tracked resources, closing, and errors
 * told once. The rest install a recorder as the capture and read back the operations, where a
 * "started" record and its end share an operation number and point to a parent operation.
 */
#include "core/nativep2p/network.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "core/ice/testing/hooked_net.h"
#include "core/net/errors.h"
#include "core/net/std_net.h"
#include "core/net/bind_interface.h"
#include "core/net/udp_socket.h"
#include "core/nativep2p/network_observed.h"
#include "core/nativep2p/service_reference.h"
#include "core/nativep2p/testing/capture_helpers.h"
#include "core/webrtc/peer_connection.h"

namespace brindlex::nativep2p {
namespace {

// kEth1 and kEth2 carry the same egress text in their last field, so they count as one way out and
// the second gets no aliases. kEth3 counts as separate. The cases below depend on this grouping.
const Service kEth1{"svc-1", "eth1", 11, *net::IPAddr::Parse("10.0.1.2"), {}, "10.0.0.1/aa:bb:cc:dd:ee:ff"};
const Service kEth2{"svc-2", "eth2", 12, *net::IPAddr::Parse("10.0.2.2"), {}, "10.0.0.1/aa:bb:cc:dd:ee:ff"};
const Service kEth3{"svc-3", "eth3", 13, *net::IPAddr::Parse("10.0.3.2"), {}, ""};

constexpr const char* kNetworkTurns = "turns:turn.example.com:443?transport=tcp";
constexpr const char* kTurnsBackup = "turns:backup.example.com:443?transport=tcp";
constexpr const char* kTurnUDP = "turn:turn.example.com:3478?transport=udp";
// Has no port, which lets a case see the default 3478 filled in when an interface alias is made
// from it.
constexpr const char* kStun = "stun:stun.example.com";

// Every server gets the same login, so the tests can expect it on each entry a network returns.
protocol::P2PICEServer NetworkServer(std::vector<std::string> urls, std::string hints = "") {
  protocol::P2PICEServer server;
  server.urls = std::move(urls);
  server.username = "user";
  server.credential = "secret";
  server.service_addresses.text = std::move(hints);
  return server;
}

// The hint is valid from Unix second 1 until 4102444800, the start of the year 2100, so it does
// not expire between runs. It names a single IPv4 address for the given URL.
std::string HintsFor(const std::string& url) {
  return R"({"cloud_instance_id":"cloud","config_revision":1,"services":[{"url":")" + url +
         R"(","ips":["203.0.114.9"],"resolved_at_unix":1,"expires_at_unix":4102444800}]})";
}

std::vector<std::string> EntryURLs(const std::vector<ICEServerEntry>& entries) {
  std::vector<std::string> out;
  for (const ICEServerEntry& e : entries) out.insert(out.end(), e.urls.begin(), e.urls.end());
  return out;
}

// Goes straight to newNetwork, without the snapshot reading that prepareNetwork adds, so the
// services are exactly those given. The base is the real machine network.
std::shared_ptr<Network> Make(const std::vector<protocol::P2PICEServer>& servers, std::vector<Service> services,
                              NetworkSettings settings = {}) {
  return newNetwork(Context::Background(), servers, std::make_shared<net::StdNet>(), std::move(services),
                    std::move(settings));
}

// Numbers follow the order of the build: ordinary aliases first, then UDP and TCP for each egress.
// With all three services, the TCP URL is native-1, eth1 takes 2 and 3, eth2 is skipped as the
// same egress, and eth3 takes 4 and 5. UDP and STUN URLs pass through unchanged and use no number.
TEST(NetworkTest, ServerListFromAliasesSourcesAndWithdrawals) {
  // One URL of each treatment: TCP that is aliased, UDP and STUN that pass through, and one of an
  // unknown scheme that must come back untouched.
  const std::vector<protocol::P2PICEServer> offer = {NetworkServer({kNetworkTurns, kTurnUDP, kStun, "bogus:url"})};
  constexpr const char* kAlias1 = "turns:native-1.invalid:443?transport=tcp";
  // Every case is checked twice: the list a new peer connection gets
  // (Configuration) and what each offered URL maps onto at an ICE restart
  // (RestartConfiguration, one list per offered URL).
  struct Case {
    const char* name;
    std::vector<protocol::P2PICEServer> servers;
    std::vector<Service> services;
    std::function<void(NetworkSettings&)> prepare;          // before the build
    std::function<void(Network&, SnapshotSources&)> after;  // after the build
    std::vector<std::string> want;
    std::vector<std::vector<std::string>> restart;
  };
  // When a withdrawal happens decides the numbers. Before the build the source takes none, so with
  // eth1 gone eth3 starts at native-2. After the build its aliases exist but are hidden, so the
  // others keep theirs: when eth1's UDP path fails, native-2 disappears and native-3 stays
  // native-3. Hints add one more alias ahead of the interface ones, and revoking them hides that
  // one alone.
  const Case cases[] = {
      {"no servers", {}, {kEth1}, nullptr, nullptr, {}, {}},
      {"no services: pass-through UDP and ordinary aliases only",
       offer, {}, nullptr, nullptr,
       {kAlias1, kTurnUDP, kStun, "bogus:url"},
       {{kAlias1}, {kTurnUDP}, {kStun}, {"bogus:url"}}},
      {"one UDP and one TCP alias per distinct egress",
       offer, {kEth1, kEth2, kEth3}, nullptr, nullptr,
       {kAlias1, kTurnUDP, kStun, "bogus:url",
        "turn:native-2.invalid:3478?transport=udp", "turns:native-3.invalid:443?transport=tcp",
        "turn:native-4.invalid:3478?transport=udp", "turns:native-5.invalid:443?transport=tcp"},
       {{kAlias1, "turns:native-3.invalid:443?transport=tcp", "turns:native-5.invalid:443?transport=tcp"},
        {kTurnUDP, "turn:native-2.invalid:3478?transport=udp", "turn:native-4.invalid:3478?transport=udp"},
        {kStun},
        {"bogus:url"}}},
      {"stun stands in for a missing turn UDP URL",
       {NetworkServer({kStun})}, {kEth1}, nullptr, nullptr,
       {kStun, "stun:native-1.invalid:3478"},
       {{kStun, "stun:native-1.invalid:3478"}}},
      {"no choice, no enhanced alias",
       {NetworkServer({"stuns:stun.example.com"})}, {kEth1}, nullptr, nullptr,
       {"stuns:native-1.invalid:5349"},
       {{"stuns:native-1.invalid:5349"}}},
      {"a stale snapshot keeps ordinary aliases and pass-through URLs",
       offer, {kEth1, kEth3}, nullptr, [](Network& n, SnapshotSources&) { n.MarkSnapshotStale(); },
       {kAlias1, kTurnUDP, kStun, "bogus:url"},
       {{kAlias1}, {kTurnUDP}, {kStun}, {"bogus:url"}}},
      {"a source withdrawn before the build gets no alias",
       offer, {kEth1, kEth3},
       [](NetworkSettings& s) { s.snapshot_sources->withdraw("eth1", 4); }, nullptr,
       {kAlias1, kTurnUDP, kStun, "bogus:url",
        "turn:native-2.invalid:3478?transport=udp", "turns:native-3.invalid:443?transport=tcp"},
       {{kAlias1, "turns:native-3.invalid:443?transport=tcp"},
        {kTurnUDP, "turn:native-2.invalid:3478?transport=udp"},
        {kStun},
        {"bogus:url"}}},
      {"a source withdrawn after the build drops its aliases",
       offer, {kEth1, kEth3}, nullptr, [](Network&, SnapshotSources& s) { s.withdrawService("svc-3"); },
       {kAlias1, kTurnUDP, kStun, "bogus:url",
        "turn:native-2.invalid:3478?transport=udp", "turns:native-3.invalid:443?transport=tcp"},
       {{kAlias1, "turns:native-3.invalid:443?transport=tcp"},
        {kTurnUDP, "turn:native-2.invalid:3478?transport=udp"},
        {kStun},
        {"bogus:url"}}},
      {"a withdrawn IPv6 family keeps the IPv4 paths",
       offer, {kEth1},
       [](NetworkSettings& s) { s.snapshot_sources->withdraw("eth1", 6); }, nullptr,
       {kAlias1, kTurnUDP, kStun, "bogus:url",
        "turn:native-2.invalid:3478?transport=udp", "turns:native-3.invalid:443?transport=tcp"},
       {{kAlias1, "turns:native-3.invalid:443?transport=tcp"},
        {kTurnUDP, "turn:native-2.invalid:3478?transport=udp"},
        {kStun},
        {"bogus:url"}}},
      {"a failed path withdraws only that service reference",
       offer, {kEth1},
       [](NetworkSettings& s) {
         // The network asks about excluded paths under its own scope, so the settings and the
         // withdrawal have to name the same one.
         s.scope = "scope";
         s.snapshot_sources->withdrawPath("scope", "eth1", iceServiceReference(kNetworkTurns));
       },
       nullptr,
       {kAlias1, kTurnUDP, kStun, "bogus:url", "turn:native-2.invalid:3478?transport=udp"},
       {{kAlias1}, {kTurnUDP, "turn:native-2.invalid:3478?transport=udp"}, {kStun}, {"bogus:url"}}},
      {"a path failing after the build is withdrawn from both lists",
       offer, {kEth1},
       [](NetworkSettings& s) { s.scope = "scope"; },
       [](Network&, SnapshotSources& s) { s.withdrawPath("scope", "eth1", iceServiceReference(kTurnUDP)); },
       {kAlias1, kTurnUDP, kStun, "bogus:url", "turns:native-3.invalid:443?transport=tcp"},
       {{kAlias1, "turns:native-3.invalid:443?transport=tcp"}, {kTurnUDP}, {kStun}, {"bogus:url"}}},
      {"hints give a hint-only alias; revoking them withdraws it",
       {NetworkServer({kTurnUDP}, HintsFor(kTurnUDP))}, {kEth1}, nullptr,
       [](Network& n, SnapshotSources&) { n.RevokeServiceHints(); },
       {kTurnUDP, "turn:native-2.invalid:3478?transport=udp"},
       {{kTurnUDP, "turn:native-2.invalid:3478?transport=udp"}}},
      {"hints give a hint-only alias",
       {NetworkServer({kTurnUDP}, HintsFor(kTurnUDP))}, {kEth1}, nullptr, nullptr,
       {kTurnUDP, "turn:native-1.invalid:3478?transport=udp", "turn:native-2.invalid:3478?transport=udp"},
       {{kTurnUDP, "turn:native-1.invalid:3478?transport=udp", "turn:native-2.invalid:3478?transport=udp"}}},
      {"a remembered service on its interface replaces the TCP choice",
       {NetworkServer({kNetworkTurns, kTurnsBackup})}, {kEth1, kEth3},
       [](NetworkSettings& s) {
         // The preference applies on eth3 alone. The two ordinary aliases take native-1 and
         // native-2; eth1 keeps the first TCP URL as native-3, while eth3 uses the backup URL as
         // native-4. In the restart lists the two interface aliases therefore fall under different
         // offered URLs.
         s.preference.interface_name = "eth3";
         s.preference.ice_service = iceServiceReference(kTurnsBackup);
       },
       nullptr,
       {kAlias1, "turns:native-2.invalid:443?transport=tcp",
        "turns:native-3.invalid:443?transport=tcp", "turns:native-4.invalid:443?transport=tcp"},
       {{kAlias1, "turns:native-3.invalid:443?transport=tcp"},
        {"turns:native-2.invalid:443?transport=tcp", "turns:native-4.invalid:443?transport=tcp"}}},
  };
  for (const Case& c : cases) {
    NetworkSettings settings;
    settings.snapshot_sources = std::make_shared<SnapshotSources>();
    if (c.prepare) c.prepare(settings);
    // Shares the object the network will hold, so a withdrawal made through it after the build
    // reaches the network without a rebuild.
    auto sources = settings.snapshot_sources;
    auto network = Make(c.servers, c.services, settings);
    // Runs before either list is read, so both must be worked out from the current state rather
    // than kept from the build.
    if (c.after) c.after(*network, *sources);
    EXPECT_EQ(EntryURLs(network->Configuration()), c.want) << c.name;
    std::vector<ICEServerEntry> offered;
    // The offer repeats the servers' own URLs, and the restart gives one entry back for each URL:
    // four offered URLs mean four lists.
    for (const protocol::P2PICEServer& server : c.servers) offered.push_back({server.urls, "u", "c"});
    std::vector<std::vector<std::string>> restart;
    for (const ICEServerEntry& entry : network->RestartConfiguration(offered)) restart.push_back(entry.urls);
    EXPECT_EQ(restart, c.restart) << c.name;
  }
}

TEST(NetworkTest, AliasesLeadBackToTheirEndpoints) {
  // Builds four aliases: native-1 for the ordinary TCP URL, native-2 for the hint-only path,
  // native-3 and native-4 for eth1's UDP and TCP. The numbers asked for below come from this
  // order.
  auto network = Make({NetworkServer({kNetworkTurns, kTurnUDP}, HintsFor(kTurnUDP))}, {kEth1});
  // The alias is found whatever its letter case, as host names are compared, but the port has to
  // match: 444 finds nothing further down.
  auto ordinary = network->endpointFor("NATIVE-1.invalid:443");
  ASSERT_TRUE(ordinary);
  EXPECT_EQ(ordinary->token, "240.0.0.1");
  EXPECT_EQ(ordinary->host, "turn.example.com");
  // A slot of -1 marks an ordinary alias, one that is not tied to a position in a resolved address
  // list.
  EXPECT_EQ(ordinary->slot, -1);
  EXPECT_TRUE(ordinary->tls);
  EXPECT_FALSE(network->endpointFor("native-1.invalid:444"));
  auto enhanced = network->tokenFor("240.0.0.3");
  ASSERT_TRUE(enhanced);
  EXPECT_EQ(enhanced->alias, "native-3.invalid");
  EXPECT_EQ(enhanced->source, kEth1);
  EXPECT_EQ(enhanced->slot, 0);
  EXPECT_EQ(enhanced->url, kTurnUDP);
  EXPECT_FALSE(network->tokenFor("240.0.0.9"));
  // By address, as sockets look them up: a mapped form is the same token,
  // and no other address is one.
  for (const char* text : {"240.0.0.3", "::ffff:240.0.0.3"}) {
    auto by_address = network->tokenFor(*net::IPAddr::Parse(text));
    ASSERT_TRUE(by_address) << text;
    EXPECT_EQ(by_address->alias, "native-3.invalid") << text;
  }
  for (const char* text : {"240.0.0.9", "240.1.0.3", "10.0.0.3", "fe80::3"}) {
    EXPECT_FALSE(network->tokenFor(*net::IPAddr::Parse(text))) << text;
  }
  for (const ICEServerEntry& entry : network->Configuration()) {
    EXPECT_EQ(entry.username, "user");
    EXPECT_EQ(entry.credential, "secret");
    EXPECT_EQ(entry.credential_type, "password");
  }
}

TEST(NetworkTest, RestartConfigurationMapsOfferedURLsOntoCurrentAliases) {
  NetworkSettings settings;
  settings.snapshot_sources = std::make_shared<SnapshotSources>();
  auto sources = settings.snapshot_sources;
  auto network = Make({NetworkServer({kNetworkTurns, kTurnUDP})}, {kEth1, kEth3}, settings);
  // The second URL is not one of the network's own. It must come back as its own entry, unchanged,
  // instead of being dropped.
  const std::vector<ICEServerEntry> offered = {{{kNetworkTurns, "turn:unknown.example.com"}, "u2", "c2"}};
  auto restart = network->RestartConfiguration(offered);
  ASSERT_EQ(restart.size(), 2u);
  // Only the TCP aliases belong to this URL. eth1 has 2 and 3, eth3 has 4 and 5, and the even
  // numbers are UDP aliases of the other server URL, which was not offered.
  EXPECT_EQ(restart[0].urls, (std::vector<std::string>{"turns:native-1.invalid:443?transport=tcp",
                                                       "turns:native-3.invalid:443?transport=tcp",
                                                       "turns:native-5.invalid:443?transport=tcp"}));
  EXPECT_EQ(restart[0].username, "u2");
  EXPECT_EQ(restart[1].urls, std::vector<std::string>{"turn:unknown.example.com"});

  // Withdraws the service on the existing network. Asking again with the same offer must lose
  // native-5 and keep the rest in order.
  sources->withdraw("eth3", 4);
  EXPECT_EQ(network->RestartConfiguration(offered)[0].urls,
            (std::vector<std::string>{"turns:native-1.invalid:443?transport=tcp",
                                      "turns:native-3.invalid:443?transport=tcp"}));
}

TEST(NetworkTest, AliasLimits) {
  // Enhanced aliases stop at 128; ordinary ones go on until the token
  // space (240.0.0.1 to 240.0.255.255) is used up, then fail by name.
  std::vector<std::string> urls;
  // One URL more than there are tokens. They use TCP because a UDP URL would pass through without
  // taking a token.
  for (int i = 0; i < 65536; ++i) urls.push_back("turn:h" + std::to_string(i) + ".example.com?transport=tcp");
  std::vector<Error> reported;
  NetworkSettings settings;
  settings.diagnostic = [&](const Error& err) { reported.push_back(err); };
  auto network = Make({NetworkServer(urls)}, {kEth1}, settings);
  // The URL that found no token is left out of the list rather than passed on under its real name.
  EXPECT_EQ(EntryURLs(network->Configuration()).size(), 65535u);
  // 65535 is 255 * 256 + 255, so the last alias sits at the very end of the token space.
  auto last = network->tokenFor("240.0.255.255");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->alias, "native-65535.invalid");
  // The last ordinary URL; the enhanced choice is past the 128 cap and is
  // left out silently.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(Is(reported[0], ErrAliasSpaceExhausted()));
  EXPECT_EQ(reported[0].text(), "native network alias space is exhausted");

  std::vector<std::string> few;
  // Fills 127 places with ordinary aliases and leaves one below the cap. The UDP URL added next
  // passes through and takes none of them.
  for (int i = 0; i < 127; ++i) few.push_back("turn:h" + std::to_string(i) + ".example.com?transport=tcp");
  few.push_back(kTurnUDP);
  auto capped = Make({NetworkServer(few)}, {kEth1, kEth3});
  // 127 ordinary aliases, one enhanced alias fits, the rest are not made.
  EXPECT_EQ(EntryURLs(capped->Configuration()).size(), 127u + 1u + 1u);
}

// A network keeps the first four services it is given and no more.
TEST(NetworkTest, KeepsAtMostFourServices) {
  const Service kEth4{"svc-4", "eth4", 14, *net::IPAddr::Parse("10.0.4.2"), {}, ""};
  const Service kEth5{"svc-5", "eth5", 15, *net::IPAddr::Parse("10.0.5.2"), {}, ""};
  struct Case {
    const char* name;
    std::vector<Service> given;
    std::vector<Service> kept;
  };
  // kEth2 shares its egress with kEth1 and still fills one of the four places: the limit counts
  // the services given, not the distinct ways out.
  const Case cases[] = {
      {"four", {kEth1, kEth2, kEth3, kEth4}, {kEth1, kEth2, kEth3, kEth4}},
      {"five", {kEth1, kEth2, kEth3, kEth4, kEth5}, {kEth1, kEth2, kEth3, kEth4}},
  };
  for (const Case& c : cases) {
    auto network = Make({}, c.given);
    EXPECT_EQ(network->services(), c.kept) << c.name;
  }
}

// The number comes from a counter shared by all networks in the process, so the test compares two
// neighbours instead of expecting fixed values. Building another network between them would break
// it. Resolution uses this number to spread networks over a server's addresses.
TEST(NetworkTest, RotationCountsNetworks) {
  auto first = Make({}, {});
  auto second = Make({}, {});
  EXPECT_EQ(second->rotation(), first->rotation() + 1);
}

// The first close succeeds and a repeat fails, so a network that closed a resource twice would
// show it both in the count and in the error its Close returns.
class FakeCloser {
 public:
  Error Close() { return ++closes > 1 ? net::ErrClosedConn() : Error(); }
  std::atomic<int> closes = 0;  // a network closes from its context's thread
};

TEST(NetworkTest, CloseClosesTrackedResourcesOnce) {
  auto network = Make({}, {});
  auto a = std::make_shared<FakeCloser>();
  auto b = std::make_shared<FakeCloser>();
  // An Error converts to true when it holds a failure, so asserting false here means the resource
  // was accepted.
  ASSERT_FALSE(network->track(a));
  ASSERT_FALSE(network->track(b));
  // Forgetting goes by address and hands the resource back to its owner: the close that follows
  // must leave it open.
  network->forget(b.get());
  EXPECT_FALSE(network->Close());
  // A second close succeeds too and does nothing, so the owner and the ending context may both
  // call it.
  EXPECT_FALSE(network->Close());
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 0);
  EXPECT_TRUE(network->Done().Done());

  // A closed network cannot keep a new resource, so it closes it at once and returns the closed
  // error. The caller is not left holding an open one by mistake.
  auto late = std::make_shared<FakeCloser>();
  Error err = network->track(late);
  EXPECT_TRUE(Is(err, net::ErrClosedConn()));
  EXPECT_EQ(late->closes, 1);
}

TEST(NetworkTest, EndOfItsContextClosesTheNetwork) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto network = newNetwork(ctx, {}, std::make_shared<net::StdNet>(), {}, {});
  auto a = std::make_shared<FakeCloser>();
  ASSERT_FALSE(network->track(a));
  cancel(Error());
  // The close runs on another thread, so the test polls: at most 500 waits of 2 ms, about one
  // second, and it stops as soon as the resource is closed.
  for (int i = 0; i < 500 && a->closes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(a->closes, 1);
  // Shows that the network itself was closed by its context, not just the resource it tracked.
  EXPECT_TRUE(Is(network->track(std::make_shared<FakeCloser>()), net::ErrClosedConn()));
}

TEST(NetworkTest, ReportOnceReportsTheFirstErrorPerKeyWhileOpen) {
  std::vector<std::string> reported;
  NetworkSettings settings;
  settings.diagnostic = [&](const Error& err) { reported.push_back(err.text()); };
  auto network = Make({}, {}, settings);
  network->reportOnce("dial/native-1.invalid", NewError("first"));
  network->reportOnce("dial/native-1.invalid", NewError("second"));
  // An empty error reports nothing and does not use up the key, so "third" under the same key is
  // still told on the next line.
  network->reportOnce("dial/native-2.invalid", Error());
  network->reportOnce("dial/native-2.invalid", NewError("third"));
  network->Close();
  // The key is new, yet nothing is told once the network is closed: late failures of sockets being
  // torn down stay quiet.
  network->reportOnce("dial/native-3.invalid", NewError("closed"));
  EXPECT_EQ(reported, (std::vector<std::string>{"first", "third"}));
}

// A failed service reading is not fatal. The network is built with no services, its pass-through
// URL stays usable, and the cause arrives as a single diagnostic with a prefix.
TEST(NetworkTest, PrepareNetworkSurvivesAFailedSnapshot) {
  std::vector<std::string> reported;
  NetworkSettings settings;
  settings.diagnostic = [&](const Error& err) { reported.push_back(err.text()); };
  auto network = prepareNetwork(
      Context::Background(), {NetworkServer({kTurnUDP})},
      [](const Context&) -> Result<std::vector<Service>> { return Fail(NewError("no services")); },
      std::make_shared<net::StdNet>(), settings);
  ASSERT_TRUE(network.has_value());
  EXPECT_TRUE((*network)->services().empty());
  EXPECT_EQ(EntryURLs((*network)->Configuration()), std::vector<std::string>{kTurnUDP});
  EXPECT_EQ(reported, std::vector<std::string>{"physical network snapshot unavailable: no services"});
}

// Keeps what the network hands its capture.
class NetworkRecorder : public PathCapture {
 public:
  void Record(std::string_view kind, CaptureFields fields) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(kind), std::move(fields));
  }
  void ObserveICE(const Network& network, const ice::PathEvent& event) override {
    std::lock_guard lock(mu_);
    // The network's address is kept, so a test can tell whether an event was credited to the
    // network itself or to a wrapper around it.
    ice_.emplace_back(&network, event.Kind);
  }
  // Returns the records of one kind in the order they came, with the fields as a map for lookup by
  // name. A field that was not recorded reads as an empty string when a test indexes it.
  std::vector<std::map<std::string, std::string>> Of(std::string_view kind) {
    std::lock_guard lock(mu_);
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& [k, fields] : events_) {
      if (k == kind) out.emplace_back(fields.begin(), fields.end());
    }
    return out;
  }
  std::vector<std::pair<const Network*, std::string>> ICE() {
    std::lock_guard lock(mu_);
    return ice_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, CaptureFields>> events_;
  std::vector<std::pair<const Network*, std::string>> ice_;
};

// The relay policy must survive both calls while the given servers are handled differently:
// Configuration throws them away in favour of the network's own, and RestartConfiguration
// translates them.
TEST(NetworkTest, StackConfigurationsReplaceOnlyTheServers) {
  auto network = Make({NetworkServer({kNetworkTurns, kTurnUDP})}, {kEth1});
  const webrtc::Configuration given{{{{"turn:ignored.example.com"}, "x", "y"}}, webrtc::IceTransportPolicy::kRelay};
  const webrtc::Configuration config = network->Configuration(given);
  EXPECT_EQ(config.ice_transport_policy, webrtc::IceTransportPolicy::kRelay);
  // Each URL is an entry of its own here, whereas the restart list below gathers all aliases of
  // one offered URL into one entry.
  EXPECT_EQ(config.ice_servers, (std::vector<webrtc::IceServer>{
                                    {{"turns:native-1.invalid:443?transport=tcp"}, "user", "secret"},
                                    {{kTurnUDP}, "user", "secret"},
                                    {{"turn:native-2.invalid:3478?transport=udp"}, "user", "secret"},
                                    {{"turns:native-3.invalid:443?transport=tcp"}, "user", "secret"}}));

  // At a restart the front-end's offered servers come back in; each URL
  // becomes an entry of its own with the entry's credentials.
  const webrtc::Configuration restart = network->RestartConfiguration(
      {{{{kNetworkTurns, kTurnUDP}, "u2", "c2"}}, webrtc::IceTransportPolicy::kRelay});
  EXPECT_EQ(restart.ice_transport_policy, webrtc::IceTransportPolicy::kRelay);
  EXPECT_EQ(restart.ice_servers,
            (std::vector<webrtc::IceServer>{
                {{"turns:native-1.invalid:443?transport=tcp", "turns:native-3.invalid:443?transport=tcp"}, "u2", "c2"},
                {{kTurnUDP, "turn:native-2.invalid:3478?transport=udp"}, "u2", "c2"}}));
}

TEST(NetworkTest, ConfigureInstallsTheNetworkAndWithACaptureItsObservingWrapper) {
  protocol::P2PICEServer keyed = NetworkServer({kNetworkTurns, kTurnUDP});
  // The same key is passed to SetTURNPreference below, which gives the network a preferred server
  // that the wrapper can be asked about.
  keyed.server_key = "0123456789abcdef0123456789abcdef";
  const std::vector<protocol::P2PICEServer> servers = {keyed};

  auto bare = Make(servers, {kEth1});
  webrtc::SettingEngine plain;
  bare->Configure(plain);
  // The casts yield the address of the matching base within the network. A class with several
  // bases can hold them at different addresses, so plain pointers might not compare equal.
  EXPECT_EQ(plain.network.get(), static_cast<net::Net*>(bare.get()));
  EXPECT_EQ(plain.ice_proxy_dialer.get(), static_cast<net::ProxyDialer*>(bare.get()));

  auto capture = std::make_shared<NetworkRecorder>();
  NetworkSettings settings;
  settings.capture = capture;
  auto network = Make(servers, {kEth1}, settings);
  network->SetTURNPreference(servers, keyed.server_key);
  webrtc::SettingEngine observed;
  network->Configure(observed);
  // The proxy dialer stays the bare network; the stack's network is the
  // wrapper, where the agent finds its path observer.
  EXPECT_EQ(observed.ice_proxy_dialer.get(), static_cast<net::ProxyDialer*>(network.get()));
  auto wrapper = std::dynamic_pointer_cast<ObservedNetwork>(observed.network);
  ASSERT_TRUE(wrapper);
  auto observer = std::dynamic_pointer_cast<ice::PathObserver>(observed.network);
  ASSERT_TRUE(observer);
  // An event pushed in at the wrapper must reach the recorder under the bare network's address, as
  // if the network had seen it itself.
  ice::PathEvent started;
  started.Kind = "gather_started";
  observer->ObserveICEPath(started);
  EXPECT_EQ(capture->ICE(), (std::vector<std::pair<const Network*, std::string>>{{network.get(), "gather_started"}}));

  // Every hook the network answers, the wrapper answers the same way.
  auto* preference = dynamic_cast<ice::nativeGatherPreferenceProvider*>(observed.network.get());
  ASSERT_NE(preference, nullptr);
  const ice::NativeGatherPreference want = network->PreferredICEGather(4);
  // Guards the comparison that follows: two empty lists would be equal and prove nothing about
  // forwarding.
  ASSERT_FALSE(want.PreferredURLs.empty());
  EXPECT_EQ(preference->PreferredICEGather(4).PreferredURLs, want.PreferredURLs);
  auto* standby = dynamic_cast<ice::nativeStandbyProvider*>(observed.network.get());
  ASSERT_NE(standby, nullptr);
  const std::vector<stun::URI> urls = {*stun::ParseURI(kTurnUDP)};
  EXPECT_EQ(standby->NativeICEStandbyURLs(Context::Background(), urls),
            network->NativeICEStandbyURLs(Context::Background(), urls));
  // Only the presence of this hook is checked; the stack finds it by the same kind of cast.
  EXPECT_NE(dynamic_cast<ice::nativeStandbyObserver*>(observed.network.get()), nullptr);
  // Hooks the network does not answer give what a plain network gives.
  auto* phases = dynamic_cast<ice::phaseProvider*>(observed.network.get());
  ASSERT_NE(phases, nullptr);
  // The hook exists on the wrapper but returns null, because the network beneath it has no phase
  // control to offer.
  EXPECT_EQ(phases->ICEPhaseControl(), nullptr);

  // Sockets opened through the wrapper are the network's own.
  auto socket = observed.network->ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(socket.has_value()) << socket.error().text();
  // The socket was opened through the wrapper but is counted by the network, so the network's
  // Close takes care of it.
  EXPECT_EQ(network->trackedCount(), 1u);
  EXPECT_FALSE(network->Close());
}

TEST(NetworkTest, CaptureOfInterfacesAndPhysicalServices) {
  auto capture = std::make_shared<NetworkRecorder>();
  NetworkSettings settings;
  settings.capture = capture;
  auto network = prepareNetwork(
      Context::Background(), {},
      [](const Context&) -> Result<std::vector<Service>> { return Fail(NewError("no services")); },
      std::make_shared<net::StdNet>(), settings);
  ASSERT_TRUE(network.has_value());
  ASSERT_EQ(capture->Of("physical_snapshot_failed").size(), 1u);
  // Index 0 is the "started" record; the error comes with the record that ends the operation, at
  // index 1.
  EXPECT_EQ(capture->Of("system_snapshot").at(1)["error"], "no services");
  bool loopback_seen = false;
  for (auto& seen : capture->Of("interface_seen")) {
    // "lo" is the loopback interface on Linux and the one interface the test can expect by name.
    // The machine's other interfaces are passed over.
    if (seen["name"] != "lo") continue;
    loopback_seen = true;
    EXPECT_EQ(seen["interface"], std::to_string(if_nametoindex("lo")));
    EXPECT_NE(seen["origin"].find("loopback"), std::string::npos) << seen["origin"];
  }
  EXPECT_TRUE(loopback_seen);
  bool loopback_address = false;
  // The flag gathers over all records, as the machine may have any number of other addresses. An
  // interface address has no port and is written with port 0.
  for (auto& address : capture->Of("interface_address")) loopback_address |= address["endpoint"] == "127.0.0.1:0";
  EXPECT_TRUE(loopback_address);
  // The inventory is timed: each operation opens with "started" and closes
  // once under its own number; each interface's listing is a child of the
  // enumeration.
  auto enumeration = capture->Of("diagnostic_interface_enumeration");
  ASSERT_EQ(enumeration.size(), 2u);
  const std::string enumeration_id = enumeration[0]["operation_id"];
  struct Expected {
    const char* kind;
    std::string parent;
  };
  // A parent of "0" means none. The enumeration stands at the top, and the address listing of each
  // interface hangs under the number read just above.
  for (const Expected& e : {Expected{"diagnostic_interface_enumeration", "0"},
                            Expected{"diagnostic_interface_addresses", enumeration_id}}) {
    auto records = capture->Of(e.kind);
    ASSERT_FALSE(records.empty()) << e.kind;
    ASSERT_EQ(records.size() % 2, 0u) << e.kind;
    // Records are grouped by operation number before their phases are compared, so the check holds
    // even if the listings of two interfaces overlap.
    std::map<std::string, std::vector<std::string>> phases;
    for (auto& r : records) {
      EXPECT_EQ(r["parent_operation_id"], e.parent) << e.kind;
      phases[r["operation_id"]].push_back(r["phase"]);
    }
    for (const auto& [id, seen] : phases) {
      EXPECT_EQ(seen, (std::vector<std::string>{"started", "completed"})) << e.kind << " " << id;
    }
  }
  // Zero is the mark for no operation. An enumeration numbered 0 would make its children look as
  // if they had no parent.
  EXPECT_NE(enumeration_id, "0");
  EXPECT_EQ(enumeration[1]["operation_id"], enumeration_id);
  EXPECT_EQ(enumeration[1]["error"], "");
  // No services were read, so none may be announced. It also fixes the starting point for the
  // count of two below, which uses the same recorder.
  EXPECT_TRUE(capture->Of("physical_source_available").empty());

  // Services: the first of an egress is available, a later one with the
  // same egress is noted as such.
  auto services = Make({}, {kEth1, kEth2, kEth3}, settings);
  // Called by hand because Make skips prepareNetwork, which otherwise leads to this inventory. The
  // empty error stands for a snapshot that succeeded.
  services->captureInterfaces(Error());
  auto available = capture->Of("physical_source_available");
  // kEth1 and kEth3 are available. kEth2, index 12, repeats kEth1's egress and is found under the
  // other kind below.
  ASSERT_EQ(available.size(), 2u);
  EXPECT_EQ(available[0]["interface"], "11");
  EXPECT_EQ(available[0]["endpoint"], "10.0.1.2:0");
  EXPECT_EQ(available[1]["interface"], "13");
  auto same = capture->Of("physical_source_same_egress");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0]["interface"], "12");
}

TEST(NetworkTest, DialTraceTimesLookupsAndEndsConnectsInTheirOrder) {
  auto capture = std::make_shared<NetworkRecorder>();
  NetworkSettings settings;
  settings.capture = capture;
  auto network = Make({}, {}, settings);
  // Puts the dial inside operation 7, a number the test picks itself, so every lookup and connect
  // record can be checked for that parent.
  const Context dial = withCaptureOperation(Context::Background(), 7);
  net::DialTrace trace = network->dialObservation(dial, "tcp4");
  trace.lookup_start("relay.example");
  // The last argument says the lookup was shared with another caller and comes back as
  // "coalesced"; the two addresses give the count of 2.
  trace.lookup_done("relay.example", {*net::IPAddr::Parse("192.0.2.9"), *net::IPAddr::Parse("192.0.2.10")}, Error(),
                    true);
  // Two connects to one address before either is done: the first done ends
  // the first; one to another address is apart.
  trace.connect_start("tcp4", "192.0.2.9:443");
  trace.connect_start("tcp4", "192.0.2.9:443");
  trace.connect_start("tcp4", "192.0.2.10:443");
  trace.connect_done("tcp4", "192.0.2.9:443", NewError("connection refused"));
  trace.connect_done("tcp4", "192.0.2.10:443", Error());
  trace.connect_done("tcp4", "192.0.2.9:443", Error());
  // Must leave no trace: three starts and three ends make the six connect records expected below.
  trace.connect_done("tcp4", "192.0.2.9:443", NewError("a done without a start ends nothing"));

  auto lookup = capture->Of("dns_lookup");
  ASSERT_EQ(lookup.size(), 2u);
  EXPECT_EQ(lookup[0]["parent_operation_id"], "7");
  EXPECT_EQ(lookup[0]["family"], "ipv4");
  EXPECT_EQ(lookup[0]["origin"], "system_dns");
  // The record carries a private reference and not the host name, matching how the resolver's own
  // operations are recorded.
  EXPECT_EQ(lookup[0]["reference"], privateReference("relay.example"));
  EXPECT_EQ(lookup[1]["coalesced"], "true");
  EXPECT_EQ(lookup[1]["count"], "2");

  auto connects = capture->Of("tcp_connect");
  ASSERT_EQ(connects.size(), 6u);
  std::vector<std::string> started;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(connects[i]["phase"], "started");
    EXPECT_EQ(connects[i]["parent_operation_id"], "7");
    started.push_back(connects[i]["operation_id"]);
  }
  const std::vector<std::pair<std::string, std::string>> ended = {
      {connects[3]["operation_id"], connects[3]["error"]},
      {connects[4]["operation_id"], connects[4]["error"]},
      {connects[5]["operation_id"], connects[5]["error"]}};
  EXPECT_EQ(ended, (std::vector<std::pair<std::string, std::string>>{
                       {started[0], "connection refused"}, {started[2], ""}, {started[1], ""}}));
  EXPECT_EQ(connects[3]["peer"], "192.0.2.9:443");
  EXPECT_EQ(connects[3]["family"], "ipv4");

  // Without a capture the trace has no hooks.
  EXPECT_FALSE(Make({}, {})->dialObservation(dial, "tcp4").connect_start);
}

// The machine's network whose interface list cannot be read.
class UnlistedNet : public ice::testing::HookedNet {
 public:
  Result<std::vector<net::Interface>> Interfaces() override { return Fail(NewError("netlink refused")); }
};

TEST(NetworkTest, PreparationIsOneTimedOperationOverItsSteps) {
  // Each step opens with "started" and ends once under its number, as a
  // child of the step named beside it.
  struct Step {
    const char* kind;
    // Kept as a kind because the numbers are not known until the case has run; the loop turns it
    // into the parent's operation number.
    const char* parent;  // kind of the parent step; empty: none
    const char* phase;
    const char* error;
    const char* count;   // empty: not checked
  };
  struct Case {
    const char* name;
    std::function<std::shared_ptr<net::Net>()> base;
    SnapshotFunc snapshot;
    bool prepared;
    std::vector<Step> steps;
  };
  // Counted on the machine at run time, since the number of interfaces differs between hosts. The
  // steps hold plain pointers into this string, so it has to outlive the cases.
  const std::string interfaces = std::to_string(net::StdNet().Interfaces()->size());
  // The second and third cases differ in what a failure stops. Unreadable services fail their own
  // step while the preparation still completes with a count of 0. Unreadable interfaces fail all
  // three steps up to the preparation, and the services are never read.
  const Case cases[] = {
      {"services read",
       [] { return std::make_shared<net::StdNet>(); },
       [](const Context& ctx) -> Result<std::vector<Service>> {
         // The reader runs inside its own operation.
         if (captureOperationOf(ctx) == 0) return Fail(NewError("read outside its operation"));
         return std::vector<Service>{kEth1, kEth2};
       },
       true,
       {{"network_prepare", "", "completed", "", "2"},
        {"standard_network_construct", "network_prepare", "completed", "", interfaces.c_str()},
        {"standard_interface_enumeration", "standard_network_construct", "completed", "", interfaces.c_str()},
        {"system_snapshot", "network_prepare", "completed", "", "2"}}},
      {"services unreadable",
       [] { return std::make_shared<net::StdNet>(); },
       [](const Context&) -> Result<std::vector<Service>> { return Fail(NewError("no services")); },
       true,
       {{"network_prepare", "", "completed", "", "0"},
        {"system_snapshot", "network_prepare", "failed", "no services", "0"}}},
      {"interfaces unreadable",
       [] { return std::make_shared<UnlistedNet>(); },
       [](const Context&) -> Result<std::vector<Service>> { return std::vector<Service>{kEth1}; },
       false,
       {{"network_prepare", "", "failed", "initialize native network: netlink refused", "0"},
        {"standard_network_construct", "network_prepare", "failed", "netlink refused", "0"},
        {"standard_interface_enumeration", "standard_network_construct", "failed", "netlink refused", "0"}}},
  };
  for (const Case& c : cases) {
    // A fresh recorder for each case keeps the check for exactly two records per kind free of the
    // case before.
    auto capture = std::make_shared<NetworkRecorder>();
    NetworkSettings settings;
    settings.capture = capture;
    auto network = prepareNetwork(Context::Background(), {}, c.snapshot, c.base(), settings);
    ASSERT_EQ(network.has_value(), c.prepared) << c.name;
    if (!c.prepared) {
      EXPECT_EQ(network.error().text(), "initialize native network: netlink refused") << c.name;
      // The order matters here: the interfaces are read first, so their failure must leave no
      // snapshot record, not even a started one.
      EXPECT_TRUE(capture->Of("system_snapshot").empty()) << c.name;
    }
    for (const Step& step : c.steps) {
      auto records = capture->Of(step.kind);
      ASSERT_EQ(records.size(), 2u) << c.name << " " << step.kind;
      EXPECT_EQ(records[0]["phase"], "started") << c.name << " " << step.kind;
      EXPECT_EQ(records[1]["phase"], step.phase) << c.name << " " << step.kind;
      EXPECT_EQ(records[1]["operation_id"], records[0]["operation_id"]) << c.name << " " << step.kind;
      EXPECT_EQ(records[1]["error"], step.error) << c.name << " " << step.kind;
      if (*step.count) {
        EXPECT_EQ(records[1]["count"], step.count) << c.name << " " << step.kind;
      }
      // Looks up the parent's first record for its number. A step without a parent expects "0".
      const std::string parent = *step.parent ? capture->Of(step.parent).at(0)["operation_id"] : "0";
      EXPECT_EQ(records[0]["parent_operation_id"], parent) << c.name << " " << step.kind;
    }
    if (c.prepared) {
      EXPECT_EQ(capture->Of("system_snapshot").at(0)["origin"], "initial") << c.name;
      EXPECT_FALSE((*network)->Close());
    }
  }
}

// Compares the interface a socket is really bound to with the one expected, and keeps three
// outcomes apart: confirmed, bound elsewhere or not at all, and not readable.
TEST(NetworkTest, CaptureOfSocketBindings) {
  auto capture = std::make_shared<NetworkRecorder>();
  NetworkSettings settings;
  settings.capture = capture;
  auto network = Make({}, {}, settings);
  const int lo = static_cast<int>(if_nametoindex("lo"));
  auto bound = *net::ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0));
  // Binds this socket to loopback and leaves the next one alone, so the two differ in nothing but
  // the binding.
  ASSERT_FALSE(net::BindToInterface(*bound, lo));
  auto unbound = *net::ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0));
  capture_testing::NoDescriptorConn opaque;
  struct Case {
    const char* name;
    net::Conn* socket;
    const char* kind;
    std::string interface;
  };
  // Each case leads to a kind of its own, so one recorder can serve all three and still hold a
  // single record per kind. The last two both show interface "0" and are told apart by the kind
  // alone.
  const Case cases[] = {
      {"bound where expected", bound.get(), "socket_bound_confirmed", std::to_string(lo)},
      {"not bound", unbound.get(), "socket_binding_unconfirmed", "0"},
      {"no descriptor to read", &opaque, "socket_binding_unknown", "0"},
  };
  for (const Case& c : cases) {
    // The expected interface is loopback for all three sockets. The peer is just text for the
    // record and needs no connection.
    network->captureSocketBinding(*c.socket, lo, "192.0.2.1:3478");
    auto records = capture->Of(c.kind);
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0]["interface"], c.interface) << c.name;
    EXPECT_EQ(records[0]["peer"], "192.0.2.1:3478") << c.name;
  }
  // Without a capture nothing is read or recorded.
  Make({}, {})->captureSocketBinding(opaque, lo, "");
}

}  // namespace
}  // namespace brindlex::nativep2p
