#include "core/nativep2p/network.h"

#include <gtest/gtest.h>

#include "core/net/errors.h"
#include "core/net/std_net.h"
#include "core/nativep2p/service_reference.h"

namespace brindlex::nativep2p {
namespace {

const Service kEth1{"svc-1", "eth1", 11, *net::IPAddr::Parse("10.0.1.2"), {}, "10.0.0.1/aa:bb:cc:dd:ee:ff"};
const Service kEth2{"svc-2", "eth2", 12, *net::IPAddr::Parse("10.0.2.2"), {}, "10.0.0.1/aa:bb:cc:dd:ee:ff"};
const Service kEth3{"svc-3", "eth3", 13, *net::IPAddr::Parse("10.0.3.2"), {}, ""};

constexpr const char* kTurns = "turns:turn.example.com:443?transport=tcp";
constexpr const char* kTurnsBackup = "turns:backup.example.com:443?transport=tcp";
constexpr const char* kTurnUDP = "turn:turn.example.com:3478?transport=udp";
constexpr const char* kStun = "stun:stun.example.com";

protocol::P2PICEServer Server(std::vector<std::string> urls, std::string hints = "") {
  protocol::P2PICEServer server;
  server.urls = std::move(urls);
  server.username = "user";
  server.credential = "secret";
  server.service_addresses.text = std::move(hints);
  return server;
}

std::string HintsFor(const std::string& url) {
  return R"({"cloud_instance_id":"cloud","config_revision":1,"services":[{"url":")" + url +
         R"(","ips":["203.0.114.9"],"resolved_at_unix":1,"expires_at_unix":4102444800}]})";
}

std::vector<std::string> URLs(const std::vector<ICEServerEntry>& entries) {
  std::vector<std::string> out;
  for (const ICEServerEntry& e : entries) out.insert(out.end(), e.urls.begin(), e.urls.end());
  return out;
}

std::shared_ptr<Network> Make(const std::vector<protocol::P2PICEServer>& servers, std::vector<Service> services,
                              NetworkSettings settings = {}) {
  return newNetwork(Context::Background(), servers, std::make_shared<net::StdNet>(), std::move(services),
                    std::move(settings));
}

TEST(NetworkTest, ServerListFromAliasesSourcesAndWithdrawals) {
  const std::vector<protocol::P2PICEServer> offer = {Server({kTurns, kTurnUDP, kStun, "bogus:url"})};
  struct Case {
    const char* name;
    std::vector<protocol::P2PICEServer> servers;
    std::vector<Service> services;
    std::function<void(NetworkSettings&)> prepare;  // before the build
    std::function<void(Network&)> after;            // after the build
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no servers", {}, {kEth1}, nullptr, nullptr, {}},
      {"no services: pass-through UDP and ordinary aliases only",
       offer, {}, nullptr, nullptr,
       {"turns:native-1.invalid:443?transport=tcp", kTurnUDP, kStun, "bogus:url"}},
      {"one UDP and one TCP alias per distinct egress",
       offer, {kEth1, kEth2, kEth3}, nullptr, nullptr,
       {"turns:native-1.invalid:443?transport=tcp", kTurnUDP, kStun, "bogus:url",
        "turn:native-2.invalid:3478?transport=udp", "turns:native-3.invalid:443?transport=tcp",
        "turn:native-4.invalid:3478?transport=udp", "turns:native-5.invalid:443?transport=tcp"}},
      {"stun stands in for a missing turn UDP URL",
       {Server({kStun})}, {kEth1}, nullptr, nullptr,
       {kStun, "stun:native-1.invalid:3478"}},
      {"no choice, no enhanced alias",
       {Server({"stuns:stun.example.com"})}, {kEth1}, nullptr, nullptr,
       {"stuns:native-1.invalid:5349"}},
      {"a stale snapshot keeps ordinary aliases and pass-through URLs",
       offer, {kEth1, kEth3}, nullptr, [](Network& n) { n.MarkSnapshotStale(); },
       {"turns:native-1.invalid:443?transport=tcp", kTurnUDP, kStun, "bogus:url"}},
      {"a source withdrawn before the build gets no alias",
       offer, {kEth1, kEth3},
       [](NetworkSettings& s) { s.snapshot_sources->withdraw("eth1", 4); }, nullptr,
       {"turns:native-1.invalid:443?transport=tcp", kTurnUDP, kStun, "bogus:url",
        "turn:native-2.invalid:3478?transport=udp", "turns:native-3.invalid:443?transport=tcp"}},
      {"a source withdrawn after the build drops its aliases",
       offer, {kEth1, kEth3}, nullptr,
       [](Network&) {},  // replaced below: needs the sources
       {}},
      {"a withdrawn IPv6 family keeps the IPv4 paths",
       offer, {kEth1},
       [](NetworkSettings& s) { s.snapshot_sources->withdraw("eth1", 6); }, nullptr,
       {"turns:native-1.invalid:443?transport=tcp", kTurnUDP, kStun, "bogus:url",
        "turn:native-2.invalid:3478?transport=udp", "turns:native-3.invalid:443?transport=tcp"}},
      {"a failed path withdraws only that service reference",
       offer, {kEth1},
       [](NetworkSettings& s) {
         s.scope = "scope";
         s.snapshot_sources->withdrawPath("scope", "eth1", iceServiceReference(kTurns));
       },
       nullptr,
       {"turns:native-1.invalid:443?transport=tcp", kTurnUDP, kStun, "bogus:url",
        "turn:native-2.invalid:3478?transport=udp"}},
      {"hints give a hint-only alias; revoking them withdraws it",
       {Server({kTurnUDP}, HintsFor(kTurnUDP))}, {kEth1}, nullptr, [](Network& n) { n.RevokeServiceHints(); },
       {kTurnUDP, "turn:native-2.invalid:3478?transport=udp"}},
      {"hints give a hint-only alias",
       {Server({kTurnUDP}, HintsFor(kTurnUDP))}, {kEth1}, nullptr, nullptr,
       {kTurnUDP, "turn:native-1.invalid:3478?transport=udp", "turn:native-2.invalid:3478?transport=udp"}},
      {"a remembered service on its interface replaces the TCP choice",
       {Server({kTurns, kTurnsBackup})}, {kEth1, kEth3},
       [](NetworkSettings& s) {
         s.preference.interface_name = "eth3";
         s.preference.ice_service = iceServiceReference(kTurnsBackup);
       },
       nullptr,
       {"turns:native-1.invalid:443?transport=tcp", "turns:native-2.invalid:443?transport=tcp",
        "turns:native-3.invalid:443?transport=tcp", "turns:native-4.invalid:443?transport=tcp"}},
  };
  for (const Case& c : cases) {
    NetworkSettings settings;
    settings.snapshot_sources = std::make_shared<SnapshotSources>();
    if (c.prepare) c.prepare(settings);
    auto sources = settings.snapshot_sources;
    auto network = Make(c.servers, c.services, settings);
    std::vector<std::string> want = c.want;
    if (std::string(c.name) == "a source withdrawn after the build drops its aliases") {
      sources->withdrawService("svc-3");
      want = {"turns:native-1.invalid:443?transport=tcp", kTurnUDP, kStun, "bogus:url",
              "turn:native-2.invalid:3478?transport=udp", "turns:native-3.invalid:443?transport=tcp"};
    }
    if (c.after) c.after(*network);
    EXPECT_EQ(URLs(network->Configuration()), want) << c.name;
  }
}

TEST(NetworkTest, AliasesLeadBackToTheirEndpoints) {
  auto network = Make({Server({kTurns, kTurnUDP}, HintsFor(kTurnUDP))}, {kEth1});
  auto ordinary = network->endpointFor("NATIVE-1.invalid:443");
  ASSERT_TRUE(ordinary);
  EXPECT_EQ(ordinary->token, "240.0.0.1");
  EXPECT_EQ(ordinary->host, "turn.example.com");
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
  auto network = Make({Server({kTurns, kTurnUDP})}, {kEth1, kEth3}, settings);
  const std::vector<ICEServerEntry> offered = {{{kTurns, "turn:unknown.example.com"}, "u2", "c2"}};
  auto restart = network->RestartConfiguration(offered);
  ASSERT_EQ(restart.size(), 2u);
  EXPECT_EQ(restart[0].urls, (std::vector<std::string>{"turns:native-1.invalid:443?transport=tcp",
                                                       "turns:native-3.invalid:443?transport=tcp",
                                                       "turns:native-5.invalid:443?transport=tcp"}));
  EXPECT_EQ(restart[0].username, "u2");
  EXPECT_EQ(restart[1].urls, std::vector<std::string>{"turn:unknown.example.com"});

  sources->withdraw("eth3", 4);
  EXPECT_EQ(network->RestartConfiguration(offered)[0].urls,
            (std::vector<std::string>{"turns:native-1.invalid:443?transport=tcp",
                                      "turns:native-3.invalid:443?transport=tcp"}));
}

TEST(NetworkTest, AliasLimits) {
  // Enhanced aliases stop at 128; ordinary ones go on until the token
  // space (240.0.0.1 to 240.0.255.255) is used up, then fail by name.
  std::vector<std::string> urls;
  for (int i = 0; i < 65536; ++i) urls.push_back("turn:h" + std::to_string(i) + ".example.com?transport=tcp");
  std::vector<Error> reported;
  NetworkSettings settings;
  settings.diagnostic = [&](const Error& err) { reported.push_back(err); };
  auto network = Make({Server(urls)}, {kEth1}, settings);
  EXPECT_EQ(URLs(network->Configuration()).size(), 65535u);
  auto last = network->tokenFor("240.0.255.255");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->alias, "native-65535.invalid");
  // The last ordinary URL; the enhanced choice is past the 128 cap and is
  // left out silently.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(Is(reported[0], ErrAliasSpaceExhausted()));
  EXPECT_EQ(reported[0].text(), "native network alias space is exhausted");

  std::vector<std::string> few;
  for (int i = 0; i < 127; ++i) few.push_back("turn:h" + std::to_string(i) + ".example.com?transport=tcp");
  few.push_back(kTurnUDP);
  auto capped = Make({Server(few)}, {kEth1, kEth3});
  // 127 ordinary aliases, one enhanced alias fits, the rest are not made.
  EXPECT_EQ(URLs(capped->Configuration()).size(), 127u + 1u + 1u);
}

TEST(NetworkTest, RotationCountsNetworks) {
  auto first = Make({}, {});
  auto second = Make({}, {});
  EXPECT_EQ(second->rotation(), first->rotation() + 1);
}

class FakeCloser {
 public:
  Error Close() {
    ++closes;
    return closes > 1 ? net::ErrClosedConn() : Error();
  }
  int closes = 0;
};

TEST(NetworkTest, CloseClosesTrackedResourcesOnce) {
  auto network = Make({}, {});
  auto a = std::make_shared<FakeCloser>();
  auto b = std::make_shared<FakeCloser>();
  ASSERT_FALSE(network->track(a));
  ASSERT_FALSE(network->track(b));
  network->forget(b.get());
  EXPECT_FALSE(network->Close());
  EXPECT_FALSE(network->Close());
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 0);
  EXPECT_TRUE(network->Done().Done());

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
  for (int i = 0; i < 500 && a->closes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(a->closes, 1);
  EXPECT_TRUE(Is(network->track(std::make_shared<FakeCloser>()), net::ErrClosedConn()));
}

TEST(NetworkTest, ReportOnceReportsTheFirstErrorPerKeyWhileOpen) {
  std::vector<std::string> reported;
  NetworkSettings settings;
  settings.diagnostic = [&](const Error& err) { reported.push_back(err.text()); };
  auto network = Make({}, {}, settings);
  network->reportOnce("dial/native-1.invalid", NewError("first"));
  network->reportOnce("dial/native-1.invalid", NewError("second"));
  network->reportOnce("dial/native-2.invalid", Error());
  network->reportOnce("dial/native-2.invalid", NewError("third"));
  network->Close();
  network->reportOnce("dial/native-3.invalid", NewError("closed"));
  EXPECT_EQ(reported, (std::vector<std::string>{"first", "third"}));
}

TEST(NetworkTest, PrepareNetworkSurvivesAFailedSnapshot) {
  std::vector<std::string> reported;
  NetworkSettings settings;
  settings.diagnostic = [&](const Error& err) { reported.push_back(err.text()); };
  auto network = prepareNetwork(
      Context::Background(), {Server({kTurnUDP})},
      [](const Context&) -> Result<std::vector<Service>> { return Fail(NewError("no services")); },
      std::make_shared<net::StdNet>(), settings);
  ASSERT_TRUE(network.has_value());
  EXPECT_TRUE((*network)->services().empty());
  EXPECT_EQ(URLs((*network)->Configuration()), std::vector<std::string>{kTurnUDP});
  EXPECT_EQ(reported, std::vector<std::string>{"physical network snapshot unavailable: no services"});
}

}  // namespace
}  // namespace brindlex::nativep2p
