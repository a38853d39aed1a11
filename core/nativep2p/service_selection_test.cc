// Preferred and standby gathering on prepared networks over two services
// with distinct egress (en0, en1), the owner's hooks replaced.
#include <gtest/gtest.h>

#include "core/nativep2p/network.h"
#include "core/nativep2p/service_reference.h"
#include "core/nativep2p/testing/preparation_fixture.h"

namespace brindlex::nativep2p {
namespace {

using namespace preparation_testing;

// As long as a digest from stableReference(): 64 characters.
const std::string kSelectionScope(64, 'c');
constexpr const char* kSelectionTurnUDP = "turn:turn.example.com:3478?transport=udp";
constexpr const char* kSelectionTurns = "turns:turn.example.com:443?transport=tcp";

// The fixed username and credential let the standby test check that they are copied onto late
// URLs. With an empty key the server does not count for the TURN preference.
protocol::P2PICEServer SelectionServer(std::vector<std::string> urls, std::string key = "") {
  protocol::P2PICEServer server;
  server.urls = std::move(urls);
  server.username = "user";
  server.credential = "secret";
  server.server_key = std::move(key);
  return server;
}

// An IPv4 path remembered on en1. An empty ice stands for a path that used no server.
SuccessfulPath SelectionPath(const std::string& ice, const std::string& transport) {
  return SuccessfulPath{kSelectionScope, "en1", "S1", ice, transport, "matched_heartbeat", 4};
}

// Installs a targeted reader that answers en1 with its service.
void TargetEn1(PreparationOwner& owner) {
  // The reader ignores the path it is asked for, so a targeted preparation gets en1 whatever the
  // test remembers.
  owner.setTarget([](const Context&, const SuccessfulPath&, bool) -> Result<NetworkSnapshot> {
    NetworkSnapshot snapshot;
    snapshot.interfaces = {Link(11, "en1", {"198.51.100.10/24"})};
    snapshot.services = {kEn1};
    return snapshot;
  });
}

// The services the given alias URLs are bound to.
std::vector<std::string> BoundTo(const Network& network, const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const std::string& url : urls) {
    auto uri = stun::ParseURI(url);
    auto endpoint = uri ? network.endpointFor(aliasKey(uri->host, uri->port)) : std::nullopt;
    // A dash marks a URL that does not parse or has no alias entry, which keeps the output as long
    // as the input.
    out.push_back(endpoint ? endpoint->source.name : "-");
  }
  return out;
}

TEST(ServiceSelectionTest, HostHoldbackForARememberedDirectPath) {
  Fixture f;
  TargetEn1(*f.owner);
  // Prepared before the path is remembered; the network under test is the second one.
  ASSERT_TRUE(f.Prepare(std::make_shared<Recorder>()).has_value());
  f.preferences->path = SelectionPath("", "direct");
  // The 4 asks for a targeted network of that family, while the 0 further down gives a shared one.
  auto network = f.Prepare(std::make_shared<Recorder>(), PreparationRequest{kSelectionScope, false, 4, false});
  ASSERT_TRUE(network.has_value());
  // The steps share one network and build on each other: the change marked in the third lasts
  // until the fourth confirms the scope. The table therefore cannot be reordered freely.
  struct Step {
    std::string name;
    std::function<void()> before;
    int family;
    bool prefer_host;
  } steps[] = {
      {"no change since the last confirmation", [] {}, 4, true},
      {"the other family", [] {}, 6, false},
      {"after a network change", [&] { f.owner->MarkNetworkChanged(); }, 4, false},
      {"once the scope confirmed a path again", [&] { f.owner->confirmNetworkScope(kSelectionScope); }, 4, true},
  };
  for (const Step& step : steps) {
    step.before();
    auto preference = (*network)->PreferredICEGather(step.family);
    EXPECT_EQ(preference.PreferHost, step.prefer_host) << step.name;
    EXPECT_TRUE(preference.PreferredURLs.empty()) << step.name;
  }
  // A shared (not targeted) network never holds host gathering back.
  auto shared = f.Prepare(std::make_shared<Recorder>(), PreparationRequest{kSelectionScope, false, 0, false});
  EXPECT_FALSE((*shared)->PreferredICEGather(4).PreferHost);
}

// Goes through both results of preferredServiceURLs(): an alias bound to the path's interface,
// then the plain URL when no such alias exists.
TEST(ServiceSelectionTest, RememberedServerOnItsInterface) {
  Fixture f;
  TargetEn1(*f.owner);
  ASSERT_TRUE(f.Prepare(std::make_shared<Recorder>()).has_value());
  f.preferences->path = SelectionPath(iceServiceReference(kSelectionTurnUDP), "udp");
  const std::vector<protocol::P2PICEServer> servers = {SelectionServer({kSelectionTurnUDP, kSelectionTurns})};

  // Targeted on en1 (en0 as standby service): the server's alias on en1.
  auto targeted = f.Prepare(std::make_shared<Recorder>(), PreparationRequest{kSelectionScope, false, 4, false}, nullptr, servers);
  ASSERT_TRUE(targeted.has_value());
  auto urls = (*targeted)->PreferredICEGather(4).PreferredURLs;
  // Two URLs are configured, but the "turns" one differs in scheme, port and transport and so has
  // another reference. An alias on en0 would be refused for its interface, which leaves one URL.
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(BoundTo(**targeted, urls), std::vector<std::string>{"en1"});
  // The path was remembered for family 4, so asking for 6 ends before any URL is looked at.
  EXPECT_TRUE((*targeted)->PreferredICEGather(6).PreferredURLs.empty());

  // A network whose services do not include en1: the offered URL itself,
  // until the path's source is withdrawn.
  f.machine.Set([](Machine& m) { m.services = {kEn0}; });
  f.owner->MarkNetworkChanged();
  auto shared = f.Prepare(std::make_shared<Recorder>(), PreparationRequest{kSelectionScope, false, 0, false}, nullptr, servers);
  ASSERT_TRUE(shared.has_value());
  // With en0 as the only service there is no alias on en1, so the bound list is empty and the
  // ordinary one is returned.
  EXPECT_EQ((*shared)->PreferredICEGather(4).PreferredURLs, std::vector<std::string>{kSelectionTurnUDP});
  // The network is not prepared again: the withdrawal reaches it through the sources it shares
  // with the owner's snapshot, and the ordinary URLs are then withheld.
  f.owner->standbySnapshot()->sources->withdrawPath(kSelectionScope, "en1", iceServiceReference(kSelectionTurnUDP));
  EXPECT_TRUE((*shared)->PreferredICEGather(4).PreferredURLs.empty());
}

TEST(ServiceSelectionTest, TURNPreference) {
  Fixture f;
  // The path leads to the server with key "aa…", so any answer below that names the other server,
  // or none, must come from the TURN preference.
  f.preferences->path = SelectionPath(iceServiceReference(kSelectionTurnUDP), "udp");
  const std::vector<protocol::P2PICEServer> servers = {SelectionServer({kSelectionTurnUDP}, std::string(32, 'a')),
                                                       SelectionServer({"turn:other.example.com:3478?transport=udp"},
                                                              std::string(32, 'b'))};
  auto network = f.Prepare(std::make_shared<Recorder>(), PreparationRequest{kSelectionScope, false, 0, false}, nullptr, servers);
  ASSERT_TRUE(network.has_value());
  // Shows that the remembered path yields URLs before anything is pinned; otherwise the empty
  // results below would prove nothing.
  ASSERT_FALSE((*network)->PreferredICEGather(4).PreferredURLs.empty());
  struct Case {
    std::string name;
    std::vector<protocol::P2PICEServer> servers;
    std::string node;
    std::vector<std::string> want;
  } cases[] = {
      {"a node that matches none pins to nothing", servers, std::string(32, 'f'), {}},
      {"an empty node pins to nothing", servers, "", {}},
      {"the node's URLs, in any family", servers, std::string(32, 'b'), {"turn:other.example.com:3478?transport=udp"}},
  };
  for (const Case& c : cases) {
    (*network)->SetTURNPreference(c.servers, c.node);
    // The pin is answered before the family is compared, so 6 must give the same result as 4,
    // although the path itself was remembered for 4.
    for (int family : {4, 6}) {
      auto preference = (*network)->PreferredICEGather(family);
      EXPECT_FALSE(preference.PreferHost) << c.name;
      EXPECT_EQ(preference.PreferredURLs, c.want) << c.name;
    }
  }
  // Without server keys the TURN preference is cleared: the path counts again.
  (*network)->SetTURNPreference({SelectionServer({kSelectionTurnUDP})}, std::string(32, 'b'));
  // The stored pointer is null again and the remembered path decides. As en1 is among the services
  // here, its bound alias wins over the plain URL.
  EXPECT_EQ(BoundTo(**network, (*network)->PreferredICEGather(4).PreferredURLs), std::vector<std::string>{"en1"});
}

TEST(ServiceSelectionTest, StandbyWidensATargetedNetworkOnce) {
  Fixture f;
  TargetEn1(*f.owner);
  // en2 leaves through en0's router: it adds nothing of its own.
  const Service en2{"S2", "en2", 12, *net::IPAddr::Parse("192.0.2.11"), {}, kEn0.egress};
  // The interface is present and has its own address, so only the shared egress can keep en2 out
  // of the standby services.
  f.machine.interfaces.push_back(Link(12, "en2", {"192.0.2.11/24"}));
  f.machine.services = {kEn0, kEn1, en2};
  // Remembering a path on en1 is what the targeted reader's answer fits.
  f.preferences->path = SelectionPath(iceServiceReference(kSelectionTurnUDP), "udp");
  // Prepared while the first discovery still runs: en1 alone.
  f.machine.Hold();
  auto network = f.Prepare(std::make_shared<Recorder>(), PreparationRequest{kSelectionScope, false, 4, false}, nullptr,
                           {SelectionServer({kSelectionTurnUDP, kSelectionTurns})});
  ASSERT_TRUE(network.has_value());
  ASSERT_EQ(Names((*network)->services()), std::vector<std::string>{"en1"});
  // Lets the discovery finish, since the standby call below waits for its snapshot.
  f.machine.Release();

  // The offered list has to carry credentials, because activeStandbyURLs() takes them from here
  // and not from the configuration.
  std::vector<stun::URI> offered;
  for (const ICEServerEntry& entry : (*network)->Configuration()) {
    for (const std::string& url : entry.urls) {
      auto uri = stun::ParseURI(url);
      uri->username = entry.username;
      uri->password = entry.credential;
      offered.push_back(*uri);
    }
  }
  auto standby = (*network)->NativeICEStandbyURLs(Context::Background(), offered);
  // One late service, en0, times the two URLs of the server makes 2 more; en2 would have made it
  // 4.
  ASSERT_EQ(standby.size(), offered.size() + 2);
  std::vector<std::string> late;
  // Late URLs are appended after the offered ones, so everything from offered.size() on is new.
  for (size_t i = offered.size(); i < standby.size(); ++i) {
    late.push_back(standby[i].String());
    EXPECT_EQ(standby[i].username, "user");
    EXPECT_EQ(standby[i].password, "secret");
  }
  EXPECT_EQ(BoundTo(**network, late), (std::vector<std::string>{"en0", "en0"}));
  // Own services come first, then the late ones in the order of registration.
  EXPECT_EQ(Names((*network)->physicalServices()), (std::vector<std::string>{"en1", "en0"}));
  // Registered once: a second standby run adds the same URLs.
  auto again = (*network)->NativeICEStandbyURLs(Context::Background(), offered);
  // The second run finds lateURLs_ set and skips registration, so en0 is neither listed twice nor
  // given new aliases.
  EXPECT_EQ(again.size(), standby.size());
  EXPECT_EQ(Names((*network)->physicalServices()), (std::vector<std::string>{"en1", "en0"}));

  // A shared network's standby is the offered list unchanged.
  auto shared = f.Prepare(std::make_shared<Recorder>(), {}, nullptr, {SelectionServer({kSelectionTurnUDP})});
  // The network is not targeted, so the call returns before it waits for a snapshot.
  EXPECT_EQ((*shared)->NativeICEStandbyURLs(Context::Background(), offered).size(), offered.size());
}

// Runs once without and once with a server reference: the event is expected both times, the
// suspension only with a reference.
TEST(ServiceSelectionTest, ReleasedStandbySuspendsARememberedServer) {
  for (const std::string& ice : {std::string(""), iceServiceReference(kSelectionTurnUDP)}) {
    // Built anew in each round, so the suspension count starts over and both rounds see generation
    // 1.
    Fixture f;
    f.preferences->path = SelectionPath(ice, "udp");
    auto capture = std::make_shared<Recorder>();
    auto network = f.Prepare(capture, PreparationRequest{kSelectionScope, false, 0, false}, nullptr, {SelectionServer({kSelectionTurnUDP})});
    ASSERT_TRUE(network.has_value());
    (*network)->ObserveNativeICEStandby(Context::Background(), "preferred_checklist_exhausted", 3);
    auto released = capture->Of("same_family_standby_released");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0]["origin"], "preferred_checklist_exhausted");
    EXPECT_EQ(released[0]["count"], "3");
    EXPECT_EQ(released[0]["network_data_generation"], "1");
    // With the empty reference 0 suspensions are expected, with the server's reference 1.
    EXPECT_EQ(f.preferences->Suspensions(), ice.empty() ? 0 : 1) << ice;
  }
}

}  // namespace
}  // namespace brindlex::nativep2p
