// The native network inside an address-family phase: the family gate, the
// phase-bound network's sockets and resolutions, the network's own gate
// before release, the failure route to the control, and the address check.
#include "core/nativep2p/phase_network.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <functional>
#include <thread>

#include "core/nativep2p/network.h"
#include "core/nativep2p/phase_session.h"
#include "core/net/std_net.h"
#include "core/stun/uri.h"
#include "tests/netns/netns.h"

namespace brindlex::nativep2p {
namespace {

namespace netns = brindlex::testing::netns;

// Keeps the kind of each record, but the fields of the latest one only. Tests therefore read Field
// right after the operation they check, before another record replaces the fields. The lock lets
// records arrive on one thread while a test reads on another.
class Records : public PathCapture {
 public:
  void Record(std::string_view kind, CaptureFields fields) override {
    std::lock_guard lock(mu_);
    kinds_.emplace_back(kind);
    last_ = std::move(fields);
  }
  std::vector<std::string> Kinds() {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  // Gives an empty string when the latest record lacks the key, so a missing field and an empty
  // one look the same here.
  std::string Field(const std::string& key) {
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : last_) {
      if (k == key) return v;
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<std::string> kinds_;
  CaptureFields last_;
};

// The two empty arguments are the ICE servers and the services, so this network has neither and a
// test varies only its settings.
std::shared_ptr<Network> MakeNetwork(NetworkSettings settings = {}) {
  return newNetwork(Context::Background(), {}, std::make_shared<net::StdNet>(), {}, std::move(settings));
}

TEST(PhaseNetworkTest, FamilyGate) {
  struct Case {
    int family;
    const char* network;
    const char* want;  // adapted name, or the error text
  };
  const Case cases[] = {
      {4, "udp", "udp4"},
      {6, "udp", "udp6"},
      {4, "tcp", "tcp4"},
      {6, "ip", "ip6"},
      {4, "udp4", "udp4"},
      {6, "tcp6", "tcp6"},
      {4, "udp6", "ICE address-family is not available"},
      {6, "udp4", "ICE address-family is not available"},
      {4, "ip6", "ICE address-family is not available"},
      {4, "unix", "unix"},
  };
  for (const Case& c : cases) {
    auto got = phaseNetworkName(c.family, c.network);
    // One column serves both outcomes: a success is compared by its adapted name and a failure by
    // its text. Family 4 turns "udp" into "udp4", while "udp6" must fail rather than be rewritten.
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.family << " " << c.network;
  }
}

TEST(PhaseNetworkTest, AddressesAPhaseMayUse) {
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.1", true},   {"fd00::1", true},    {"127.0.0.1", false}, {"::1", false},
      {"0.0.0.0", false},   {"::", false},        {"224.0.0.251", false}, {"ff02::fb", false},
      {"198.18.0.5", false}, {"198.19.255.1", false}, {"198.20.0.1", true}, {"::ffff:198.18.0.5", false},
  };
  auto network = MakeNetwork();
  for (const Case& c : cases) {
    EXPECT_EQ(network->ICEPhaseAddressAllowed(*net::IPAddr::Parse(c.ip)), c.want) << c.ip;
  }
}

TEST(PhaseNetworkTest, PhaseBoundSocketsStayInTheFamilyAndCountWork) {
  auto network = MakeNetwork();
  auto control = ice::NewPhaseControl(false, nullptr);
  auto bound = network->ForICEPhase(Context::Background(), control, 4);
  // The family mismatch has to be found before any work is counted, which is why the counter read
  // next is still 0.
  EXPECT_EQ(bound->ListenUDP("udp6", std::nullopt).error(), ice::ErrPhaseBadFamily());
  EXPECT_EQ(control->Work().NetworkWork4, 0u);
  auto socket = bound->ListenUDP("udp", net::Addr::UDP(*net::IPAddr::Parse("127.0.0.1"), 0));
  ASSERT_TRUE(socket.has_value()) << socket.error().text();
  // Unmapped first, so that an IPv4 address reported in its IPv6-mapped form also passes.
  EXPECT_TRUE((*socket)->LocalAddr().ip.Unmap().Is4());
  // Exactly one unit: the refused "udp6" call added nothing and the "udp" call added one, to
  // family 4 alone.
  EXPECT_EQ(control->Work().NetworkWork4, 1u);
  EXPECT_EQ(control->Work().NetworkWork6, 0u);
  (void)(*socket)->Close();

  // A literal (or empty) host is resolved without DNS and without a record.
  auto records = std::make_shared<Records>();
  NetworkSettings settings;
  settings.capture = records;
  auto recorded = MakeNetwork(std::move(settings));
  auto literal = recorded->ForICEPhase(Context::Background(), control, 4);
  auto addr = literal->ResolveUDPAddr("udp", "192.0.2.7:3478");
  ASSERT_TRUE(addr.has_value()) << addr.error().text();
  EXPECT_EQ(addr->String(), "192.0.2.7:3478");
  auto tcp = literal->ResolveTCPAddr("tcp4", "192.0.2.7:443");
  ASSERT_TRUE(tcp.has_value()) << tcp.error().text();
  // The result must carry the protocol of the call that asked for it, TCP here, even though an
  // address and port alone would not show the difference.
  EXPECT_EQ(tcp->protocol, net::Protocol::kTCP);
  EXPECT_TRUE(records->Kinds().empty());
}

TEST(PhaseNetworkTest, TheNetworkItselfRefusesWorkBeforeTheFamilyIsReleased) {
  auto network = MakeNetwork();
  // Without a session the network works as before.
  auto socket = network->ListenUDP("udp4", net::Addr::UDP(*net::IPAddr::Parse("127.0.0.1"), 0));
  ASSERT_TRUE(socket.has_value()) << socket.error().text();
  (void)(*socket)->Close();
  // From here on the network's own methods are gated as well, although the calls below pass no
  // phase context. The session's control is the one the network reports as its own.
  auto session = network->BeginICEPhase({"offer", "v4-first", "", ""}, true, false, {});
  EXPECT_EQ(network->ICEPhaseControl(), session->control());
  EXPECT_EQ(network->ListenUDP("udp4", std::nullopt).error(), ice::ErrPhaseNotReady());
  EXPECT_EQ(network->Dial("tcp", "192.0.2.7:443").error(), ice::ErrPhaseNotReady());
  EXPECT_EQ(network->ResolveUDPAddr("udp", "192.0.2.7:3478").error(), ice::ErrPhaseNotReady());
  // Connecting a UDP socket sends no packet, so this call could succeed without any peer. The
  // error therefore shows that the gate ran, not that the network was unreachable.
  EXPECT_EQ(network->DialUDP("udp4", std::nullopt, net::Addr::UDP(*net::IPAddr::Parse("192.0.2.7"), 9)).error(),
            ice::ErrPhaseNotReady());
  session->Close();
}

TEST(PhaseNetworkTest, ContextLabelsAndQueryKeys) {
  auto control = ice::NewPhaseControl(false, nullptr);
  auto other = ice::NewPhaseControl(false, nullptr);
  const Context plain = Context::Background();
  const Context four = withNativePhase(plain, control, 4);
  EXPECT_EQ(phaseFamilyLabel(plain), "any");
  EXPECT_EQ(phaseFamilyLabel(four), "ipv4");
  // Asking for family 0 on a context without a phase still leaves it outside any family, hence
  // "any".
  EXPECT_EQ(phaseFamilyLabel(familyContext(plain, 0)), "any");
  EXPECT_EQ(phaseFamilyLabel(familyContext(four, 6)), "ipv6");
  // The same family keeps the control; another drops it.
  EXPECT_EQ(nativePhaseFrom(familyContext(four, 4))->control, control);
  EXPECT_EQ(nativePhaseFrom(familyContext(four, 6))->control, nullptr);

  const Service eth{"svc", "eth1", 11, *net::IPAddr::Parse("10.0.1.2"), {}, ""};
  // The key is built from interface index, host and interface name. An empty service has index 0
  // and no name, so the last part disappears and "0/turn.test" remains.
  EXPECT_EQ(phaseQueryKey(plain, eth, "turn.test"), "11/turn.test/eth1");
  EXPECT_EQ(phaseQueryKey(plain, Service{}, "turn.test"), "0/turn.test");
  const std::string k4 = phaseQueryKey(four, eth, "turn.test");
  // The part between the interface name and the family depends on the control, so only the two
  // ends can be compared with fixed text.
  EXPECT_TRUE(k4.starts_with("11/turn.test/eth1/") && k4.ends_with("/4")) << k4;
  // The key has to be the same on repeated calls, or a cached answer would never be found again.
  // The two checks after it change one thing each, first the control and then the family, and each
  // change must give another key.
  EXPECT_EQ(phaseQueryKey(four, eth, "turn.test"), k4);
  EXPECT_NE(phaseQueryKey(withNativePhase(plain, other, 4), eth, "turn.test"), k4);
  EXPECT_NE(phaseQueryKey(withNativePhase(plain, control, 6), eth, "turn.test"), k4);
}

// Name resolution inside a phase against dnsmasq in a namespace.
class PhaseResolutionTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion in here also keeps the test body from running, so the tests can
  // use topo without checking it for null.
  void SetUp() override {
    if (!netns::Available()) GTEST_SKIP() << "network namespaces need root";
    auto made = netns::Topology::Create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    topo = std::move(*made);
    // An Error is true when it holds a failure, so ASSERT_FALSE means that the DNS server started.
    // "both.test" has an address in each family and "six.test" has IPv6 only, which makes a lookup
    // in family 4 come back without a usable address.
    ASSERT_FALSE(topo->StartDNS({{"both.test", {*net::IPAddr::Parse("192.0.2.10"), *net::IPAddr::Parse("2001:db8::10")}},
                                 {"six.test", {*net::IPAddr::Parse("2001:db8::6")}}},
                                topo->dir() + "/dnsmasq.log"));
  }
  std::shared_ptr<Network> Make(std::shared_ptr<Records> records) {
    NetworkSettings settings;
    settings.capture = std::move(records);
    // Lookups go straight to the DNS server in "srv", so the host's own resolver settings play no
    // part in the answers.
    settings.system_resolver.servers = {net::Addr::UDP(topo->IPv4("srv"), 53)};
    return MakeNetwork(std::move(settings));
  }
  std::unique_ptr<netns::Topology> topo;
};

TEST_F(PhaseResolutionTest, OnlyThePhaseFamilyIsAskedFor) {
  ASSERT_FALSE(topo->RunIn("a", [&] {
    auto records = std::make_shared<Records>();
    // One network serves all the cases, so answers cached by an earlier case could reach a later
    // one if the cache key did not keep them apart.
    auto network = Make(records);
    struct Case {
      const char* name;
      int family;
      const char* network;
      const char* address;
      const char* want;  // the resolved address, or the error
    };
    const Case cases[] = {
        {"IPv4 answer in family 4", 4, "udp", "both.test:3478", "192.0.2.10:3478"},
        {"IPv6 answer in family 6", 6, "udp", "both.test:3478", "[2001:db8::10]:3478"},
        {"TCP resolves as UDP in the same family", 4, "tcp4", "both.test:443", "192.0.2.10:443"},
        {"no IPv4 address in family 4", 4, "udp", "six.test:3478", "no address for ICE phase family"},
        {"a port that is not a number", 4, "udp", "both.test:x", nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh control for each case gives its lookups a cache key of their own, and makes sure
      // that a preparation error found below comes from this case.
      auto control = ice::NewPhaseControl(false, nullptr);
      auto bound = network->ForICEPhase(Context::Background(), control, c.family);
      const bool tcp = std::string_view(c.network).starts_with("tcp");
      auto got = tcp ? bound->ResolveTCPAddr(c.network, c.address) : bound->ResolveUDPAddr(c.network, c.address);
      // A null want asks for a failure of any text. The case ends here because the record and
      // control checks below are not meant for a port that cannot be parsed.
      if (!c.want) {
        EXPECT_FALSE(got.has_value());
        continue;
      }
      EXPECT_EQ(got ? got->String() : got.error().text(), c.want);
      if (got) {
        EXPECT_EQ(got->protocol, tcp ? net::Protocol::kTCP : net::Protocol::kUDP);
        // Only the last record is compared, since a resolution may write others before it. On
        // success the closing record is "ordinary_dns_resolved"; on failure the trail ends with
        // "dns_lookup".
        EXPECT_EQ(records->Kinds().back(), "ordinary_dns_resolved");
        EXPECT_EQ(records->Field("family"), c.family == 4 ? "ipv4" : "ipv6");
        EXPECT_EQ(records->Field("ice_generation"), std::to_string(control->Generation()));
        EXPECT_TRUE(control->PreparationError().ok());
      } else {
        // The control learns of it, and it still allows a retry.
        EXPECT_TRUE(Is(control->PreparationError(), ice::ErrPhaseNoAddress()));
        EXPECT_FALSE(control->TimeoutRetryBlocked());
        EXPECT_EQ(records->Kinds().back(), "dns_lookup");
        EXPECT_EQ(records->Field("family"), "ipv4");
      }
    }

    // The resolution names the operation it ran under as its parent.
    {
      auto control = ice::NewPhaseControl(false, nullptr);
      // The operation number is laid over the phase context, so the resolution must find both: the
      // family in the inner layer and its parent operation, 42, in the outer one.
      const Context phase = withCaptureOperation(withNativePhase(Context::Background(), control, 6), 42);
      // Called on the network directly and not through ForICEPhase, so the phase comes from the
      // context alone.
      auto got = network->resolvePhaseAddress(phase, "udp6", "both.test:3478");
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(records->Kinds().back(), "ordinary_dns_resolved");
      EXPECT_EQ(records->Field("parent_operation_id"), "42");
      EXPECT_EQ(records->Field("family"), "ipv6");
      EXPECT_EQ(records->Field("origin"), "system_dns");
    }

    // A resolution whose gathering step was cancelled records nothing on
    // the control.
    auto control = ice::NewPhaseControl(false, nullptr);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    const Context phase = withNativePhase(ctx, control, 4);
    // Cancelled before the lookup starts, so the result does not depend on timing. The resolution
    // must still fail, but phaseError drops failures of a cancelled context, which leaves the
    // control without an error.
    cancel(Error());
    EXPECT_FALSE(network->resolvePhaseAddress(phase, "udp4", "both.test:3478").has_value());
    EXPECT_TRUE(control->PreparationError().ok());
  }));
}

// The host and port of the configured alias whose URL starts with prefix.
std::string AliasOf(const Network& network, std::string_view prefix) {
  for (const ICEServerEntry& entry : network.Configuration()) {
    for (const std::string& url : entry.urls) {
      // The configuration may list other URLs with the same prefix; only a host containing
      // ".invalid" marks an alias. A matching URL that does not parse is passed over and the
      // search goes on. With no match the result is empty, which callers must check.
      if (!url.starts_with(prefix) || url.find(".invalid") == std::string::npos) continue;
      auto uri = stun::ParseURI(url);
      if (uri) return net::JoinHostPort(uri->host, std::to_string(uri->port));
    }
  }
  return {};
}

// Every socket or lookup that fails inside a phase hands its failure to the
// phase's control.
TEST(PhaseNetworkNetnsTest, FailuresOfSocketsAndLookupsReachThePhaseControl) {
  if (!netns::Available()) GTEST_SKIP() << "network namespaces need root";
  auto made = netns::Topology::Create();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  auto topo = std::move(*made);
  const net::IPAddr srv = topo->IPv4("srv");
  // Only "known.test" exists, so the "missing.test" server configured below can never be resolved.
  ASSERT_FALSE(topo->StartDNS({{"known.test", {srv}}}, topo->dir() + "/dnsmasq.log"));
  // A TCP server that is no TLS server: it closes each connection at once.
  std::shared_ptr<net::Listener> plain;
  // A socket stays in the network namespace it was created in. The listener is therefore opened
  // inside "srv", and can afterwards be accepted on and closed from outside it.
  ASSERT_FALSE(topo->RunIn("srv", [&] {
    auto listener = net::StdNet().ListenTCP("tcp4", net::Addr::TCP(srv, 0));
    ASSERT_TRUE(listener.has_value()) << listener.error().text();
    plain = *listener;
  }));
  // The thread holds its own reference to the listener and loops until Accept fails, which happens
  // once the listener is closed at the end of the test.
  std::thread closer([plain] {
    while (auto conn = plain->Accept()) (void)(*conn)->Close();
  });
  const std::string plain_port = std::to_string(plain->LocalAddr().port);
  const net::IPAddr absent = *net::IPAddr::Parse("192.0.2.99");  // an address "a" does not have
  // Nothing in this test listens on port 9 of "srv", so a TCP connection to it fails.
  const net::Addr closed = net::Addr::TCP(srv, 9);

  ASSERT_FALSE(topo->RunIn("a", [&] {
    // Interface indexes belong to a namespace, so this lookup has to run inside "a"; outside it
    // "eth0" could be another interface or none.
    const Service eth0{"svc-0", "eth0", static_cast<int>(if_nametoindex("eth0")), topo->IPv4("a"), {srv}, ""};
    auto make = [&](std::vector<protocol::P2PICEServer> servers, std::vector<Service> services) {
      NetworkSettings settings;
      settings.capture = std::make_shared<Records>();
      settings.system_resolver.servers = {net::Addr::UDP(srv, 53)};
      return newNetwork(Context::Background(), servers, std::make_shared<net::StdNet>(), std::move(services),
                        std::move(settings));
    };
    auto server = [](std::string url) {
      protocol::P2PICEServer s;
      s.urls = {std::move(url)};
      return s;
    };
    auto plainNetwork = make({}, {});
    // Three networks reach different failure paths: one without servers, one whose TURN TLS server
    // is really the plain listener, and one with a service on eth0 whose TURN host has no address.
    auto tlsNetwork = make({server("turns:" + srv.String() + ":" + plain_port + "?transport=tcp")}, {});
    auto enhanced = make({server("turn:missing.test:3478?transport=udp")}, {eth0});
    // The cases reach a configured server through its alias, so the alias is read back from the
    // network's configuration. An empty one would make the cases fail for the wrong reason, hence
    // the assertions below.
    const std::string tls_alias = AliasOf(*tlsNetwork, "turns:");
    const std::string enhanced_alias = AliasOf(*enhanced, "turn:");
    ASSERT_FALSE(tls_alias.empty());
    ASSERT_FALSE(enhanced_alias.empty());

    struct Case {
      const char* name;
      std::shared_ptr<Network> network;
      std::function<Error(net::Net&)> run;
      // An empty string matches any failure. It is used where the text is not fixed by the test,
      // such as a refused connection or a failed bind.
      const char* want;  // the start of the returned failure
    };
    const Case cases[] = {
        {"platform TCP dial to a closed port", plainNetwork,
         [&](net::Net& bound) { return bound.DialTCP("tcp4", std::nullopt, closed).error(); }, ""},
        {"stream dial to a closed port", plainNetwork,
         [&](net::Net& bound) { return bound.Dial("tcp4", closed.String()).error(); }, "dial native ICE service: "},
        {"TLS handshake with a server that is no TLS server", tlsNetwork,
         [&](net::Net& bound) { return bound.Dial("tcp4", tls_alias).error(); },
         "authenticate original TURN TLS service: "},
        {"UDP listen on an address the host lacks", plainNetwork,
         [&](net::Net& bound) { return bound.ListenUDP("udp4", net::Addr::UDP(absent, 0)).error(); }, ""},
        {"packet listen on an address the host lacks", plainNetwork,
         [&](net::Net& bound) { return bound.ListenPacket("udp4", absent.String() + ":0").error(); }, ""},
        {"UDP dial from an address the host lacks", plainNetwork,
         [&](net::Net& bound) {
           // The bad local address is what makes this fail: connecting a UDP socket to a port
           // without a listener would raise no error at this point.
           return bound.DialUDP("udp4", net::Addr::UDP(absent, 0), net::Addr::UDP(srv, 9)).error();
         },
         ""},
        {"enhanced alias whose name no resolver knows", enhanced,
         [&](net::Net& bound) { return bound.ResolveUDPAddr("udp4", enhanced_alias).error(); },
         "native service address slot 0 unavailable: "},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Made anew for each case, so that a failure noted by an earlier case cannot satisfy the
      // check below.
      auto control = ice::NewPhaseControl(false, nullptr);
      auto bound = c.network->ForICEPhase(Context::Background(), control, 4);
      const Error err = c.run(*bound);
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.text().starts_with(c.want)) << err.text();
      const Error noted = control->PreparationError();
      ASSERT_TRUE(noted) << err.text();
      // The returned error may wrap the noted one in a prefix such as "dial native ICE service: ",
      // so the noted text only has to occur somewhere in it.
      EXPECT_NE(err.text().find(noted.text()), std::string::npos) << noted.text() << " / " << err.text();

    }
    for (const auto& network : {plainNetwork, tlsNetwork, enhanced}) EXPECT_FALSE(network->Close());
  }));
  (void)plain->Close();
  // Must come after the Close above: until the listener is closed the thread waits in Accept and
  // the join would not return.
  closer.join();
}

}  // namespace
}  // namespace brindlex::nativep2p
