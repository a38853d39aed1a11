// The network core inside namespaces the test makes: interfaces, interface
// binding, DNS against dnsmasq, and the fixture's own topology.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/net/bind_interface.h"
#include "core/net/errors.h"
#include "core/net/interfaces.h"
#include "core/net/resolver.h"
#include "core/net/std_net.h"
#include "core/net/tcp_socket.h"
#include "core/net/testing/test_pki.h"
#include "core/net/tls_client.h"
#include "core/net/udp_socket.h"
#include "tests/netns/netns.h"

namespace brindlex::testing::netns {
namespace {

using namespace std::chrono_literals;
using net::Addr;
using net::IPAddr;

// Returns null on failure, so callers must assert the pointer before they use it. EXPECT is used
// because ASSERT needs a function that returns void. The error text is evaluated only when the
// check fails.
std::unique_ptr<Topology> MakeTopology(TopologyOptions options = {}) {
  auto topo = Topology::Create(options);
  EXPECT_TRUE(topo.has_value()) << topo.error().text();
  return topo ? std::move(*topo) : nullptr;
}

// A macro because GTEST_SKIP returns from the function it stands in; in a helper it would leave
// the helper and let the test run on.
#define SKIP_WITHOUT_NAMESPACES() \
  if (!Available()) GTEST_SKIP() << "network namespaces need root"

TEST(NetnsTest, InterfacesInsideANamespace) {
  SKIP_WITHOUT_NAMESPACES();
  auto topo = MakeTopology();
  ASSERT_TRUE(topo);
  // Each result starts as a failure, so one that the lambda did not reach cannot pass for success.
  Result<std::vector<net::Interface>> list = Fail(Error());
  Result<net::Interface> by_name = Fail(Error()), by_index = Fail(Error()), missing = Fail(Error());
  // An Error is true when something failed, so ASSERT_FALSE here means that the namespace was
  // entered. What the calls inside returned is checked further down, on the test's own thread.
  ASSERT_FALSE(topo->RunIn("a", [&] {
    list = net::ListInterfaces();
    by_name = net::InterfaceByName("eth0");
    if (by_name) by_index = net::InterfaceByIndex(by_name->index);
    missing = net::InterfaceByIndex(9999);
  }));
  ASSERT_TRUE(list.has_value()) << list.error().text();
  // Only the namespace's own links: loopback and the veth end.
  ASSERT_EQ(list->size(), 2u);
  // The checks below rely on the list's order: loopback, which has index 1 in a namespace, comes
  // before the veth end.
  const net::Interface& lo = (*list)[0];
  EXPECT_EQ(lo.name, "lo");
  EXPECT_EQ(lo.index, 1);
  EXPECT_EQ(lo.FlagsString(), "up|loopback|running");
  EXPECT_EQ(lo.mtu, 65536);
  EXPECT_TRUE(lo.hardware_addr.empty());
  EXPECT_NE(std::find(lo.addrs.begin(), lo.addrs.end(), net::IPNet{IPAddr::V4(127, 0, 0, 1), 8}), lo.addrs.end());

  const net::Interface& eth = (*list)[1];
  EXPECT_EQ(eth.name, "eth0");
  EXPECT_EQ(eth.FlagsString(), "up|broadcast|multicast|running");
  EXPECT_EQ(eth.mtu, 1500);
  EXPECT_EQ(eth.hardware_addr.size(), 6u);
  // Six bytes as two digits each with five separators: 6 * 2 + 5 = 17 characters.
  EXPECT_EQ(eth.HardwareAddrString().size(), 17u);
  auto has = [&](const net::IPNet& n) { return std::find(eth.addrs.begin(), eth.addrs.end(), n) != eth.addrs.end(); };
  EXPECT_TRUE(has({topo->IPv4("a"), 24}));
  EXPECT_TRUE(has({topo->IPv6("a"), 64}));

  ASSERT_TRUE(by_name.has_value());
  ASSERT_TRUE(by_index.has_value());
  EXPECT_EQ(by_index->name, "eth0");
  EXPECT_EQ(by_name->addrs, eth.addrs);
  ASSERT_FALSE(missing.has_value());
  // The same error must match both the library's own error value and the system's errno, so
  // callers can test for either.
  EXPECT_TRUE(Is(missing.error(), net::ErrNoSuchInterface()));
  EXPECT_TRUE(net::IsErrno(missing.error(), ENXIO));
}

TEST(NetnsTest, BindingToAnInterfaceReadsBackAndSteersTraffic) {
  SKIP_WITHOUT_NAMESPACES();
  auto topo = MakeTopology();
  ASSERT_TRUE(topo);
  // A veth pair: this kernel may have no dummy links.
  ASSERT_FALSE(topo->Exec("srv", {"ip", "link", "add", "gone0", "type", "veth", "peer", "name", "gone1"}));
  // Declared outside the lambdas because the sockets must outlive the thread that opens them. A
  // socket stays in the namespace it was made in, so code running in "srv" can read from a's
  // receiver directly.
  std::shared_ptr<net::UDPSocket> receiver;
  std::shared_ptr<net::TCPListenerSocket> listener;
  ASSERT_FALSE(topo->RunIn("a", [&] {
    receiver = *net::ListenUDP("udp4", Addr::UDP(topo->IPv4("a"), 0));
    listener = *net::ListenTCP("tcp4", Addr::TCP(topo->IPv4("a"), 0));
  }));
  ASSERT_FALSE(topo->RunIn("srv", [&] {
    // An index is valid in its own namespace only, so it has to be looked up in here.
    const int to_b = static_cast<int>(if_nametoindex("srv-b"));
    const int gone = static_cast<int>(if_nametoindex("gone0"));
    // An ASSERT in the lambda leaves just the lambda. RunIn still returns no error, but the
    // failure is recorded and the test fails.
    ASSERT_GT(to_b, 0);
    ASSERT_GT(gone, 0);
    auto bound = *net::ListenUDP("udp4", std::nullopt);
    auto unbound = *net::ListenUDP("udp4", std::nullopt);
    EXPECT_FALSE(net::BindToInterface(*bound, 0));  // index 0 leaves it alone
    EXPECT_EQ(*net::BoundInterface(*bound), 0);
    ASSERT_FALSE(net::BindToInterface(*bound, to_b));
    EXPECT_EQ(*net::BoundInterface(*bound), to_b);
    // The second socket shows that binding the first one changed nothing else.
    EXPECT_EQ(*net::BoundInterface(*unbound), 0);

    // Pinned to b's link, a datagram for a never reaches a; the unpinned one
    // takes the route and does.
    const std::vector<uint8_t> pinned_data{1}, routed_data{2};
    // The write itself succeeds although nobody on b's link has a's address; the loss shows only
    // at the receiver.
    EXPECT_TRUE(bound->WriteTo(pinned_data, receiver->LocalAddr()).has_value());
    EXPECT_TRUE(unbound->WriteTo(routed_data, receiver->LocalAddr()).has_value());
    std::vector<uint8_t> buf(8);
    receiver->SetReadDeadline(net::DeadlineIn(2s));
    auto first = receiver->ReadFrom(buf);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    // The pinned datagram was sent first, so finding 2 in the first one received already shows
    // that 1 took another way. The short second read makes sure that it does not arrive late
    // either.
    EXPECT_EQ(buf[0], 2);
    receiver->SetReadDeadline(net::DeadlineIn(300ms));
    EXPECT_FALSE(receiver->ReadFrom(buf).has_value());

    // An interface that went away fails by name, before any option is set.
    ASSERT_FALSE(topo->Exec("srv", {"ip", "link", "del", "gone0"}));
    auto fresh = *net::ListenUDP("udp4", std::nullopt);
    Error err = net::BindToInterface(*fresh, gone);
    ASSERT_TRUE(err);
    // An error without an errno becomes 0 here and so fails the name check below, instead of
    // dereferencing an empty value.
    const std::string name = net::ErrnoName(net::ErrnoOf(err).value_or(0));
    EXPECT_TRUE(name == "ENXIO" || name == "ENODEV") << err.text();
    // The failed call must leave the new socket unbound.
    EXPECT_EQ(*net::BoundInterface(*fresh), 0);

    // A dial through the control hook binds before connecting.
    const int to_a = static_cast<int>(if_nametoindex("srv-a"));
    auto dialed = net::DialTCP(Context::WithTimeout(Context::Background(), 5s).first, "tcp4", std::nullopt,
                               listener->LocalAddr(), net::BindToInterfaceControl(to_a));
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text();
    EXPECT_EQ(*net::BoundInterface(**dialed), to_a);
  }));
}

TEST(NetnsTest, LookupsAgainstDnsmasq) {
  SKIP_WITHOUT_NAMESPACES();
  auto topo = MakeTopology();
  ASSERT_TRUE(topo);
  const IPAddr srv4 = topo->IPv4("srv"), srv6 = topo->IPv6("srv");
  // v4only.test has no IPv6 address, which gives a name that exists but has nothing to offer for
  // "ip6".
  ASSERT_FALSE(topo->StartDNS({{"turn.test", {srv4, srv6}}, {"v4only.test", {srv4}}}, topo->dir() + "/dnsmasq.log"));
  const Addr dns = Addr::UDP(srv4, 53);

  struct Case {
    const char* name;
    const char* network;
    const char* host;
    std::vector<IPAddr> want;  // empty: no such host
  };
  const Case cases[] = {
      {"IPv4 only", "ip4", "turn.test", {srv4}},
      {"IPv6 only", "ip6", "turn.test", {srv6}},
      {"either family", "ip", "turn.test", {srv4, srv6}},
      {"family digit of a transport name", "udp6", "turn.test", {srv6}},
      {"no address of the family", "ip6", "v4only.test", {}},
      {"NXDOMAIN", "ip", "missing.test", {}},
  };
  std::atomic<int> dials{0};
  // The same cases run through three ways of reaching the server, so a difference between them
  // shows up as a failure under the resolver's name.
  std::vector<std::pair<const char*, net::ResolverOptions>> resolvers = {
      {"plain", {.servers = {dns}}},
      {"bound by the control hook", {.servers = {dns}, .control = nullptr}},
      {"dialled by the caller",
       {.servers = {dns},
        .dial = [&](const Context&, std::string_view network, const Addr& server)
            -> Result<std::shared_ptr<net::Conn>> {
          ++dials;
          // The appended digit turns "udp" into "udp4", to match the server's IPv4 address. The
          // index lookup works because the dial happens while the lookup runs in "a".
          auto c = net::DialUDP(std::string(network) + "4", std::nullopt, Addr::UDP(server.ip, server.port),
                                net::BindToInterfaceControl(static_cast<int>(if_nametoindex("eth0"))));
          if (!c) return Fail(c.error());
          return std::shared_ptr<net::Conn>(*c);
        }}},
  };
  ASSERT_FALSE(topo->RunIn("a", [&] {
    // Must come before the loop, which builds each Resolver from these options.
    resolvers[1].second.control = net::BindToInterfaceControl(static_cast<int>(if_nametoindex("eth0")));
    for (const auto& [resolver_name, options] : resolvers) {
      net::Resolver resolver(options);
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(resolver_name) + ": " + c.name);
        auto ctx = Context::WithTimeout(Context::Background(), 5s).first;
        auto got = resolver.LookupIP(ctx, c.network, c.host);
        if (c.want.empty()) {
          ASSERT_FALSE(got.has_value());
          EXPECT_TRUE(Is(got.error(), net::ErrNoSuchHost())) << got.error().text();
          EXPECT_TRUE(Is(got.error(), net::ErrDNS()));
          continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().text();
        std::vector<IPAddr> sorted = *got;
        // The order of a mixed answer is not part of the test, so IPv4 is sorted before IPv6 to
        // match want.
        std::sort(sorted.begin(), sorted.end(), [](const IPAddr& x, const IPAddr& y) { return x.family() < y.family(); });
        EXPECT_EQ(sorted, c.want);
      }
    }
  }));
  // Without this count the third resolver could pass while ignoring its dial function.
  EXPECT_GT(dials.load(), 0);
}

// The standard network resolves names in the network's family through its
// resolver, and a dialer reports its lookup and each connection attempt.
TEST(NetnsTest, StandardNetworkResolvesAndTracesDials) {
  SKIP_WITHOUT_NAMESPACES();
  auto topo = MakeTopology();
  ASSERT_TRUE(topo);
  const IPAddr srv4 = topo->IPv4("srv"), srv6 = topo->IPv6("srv");
  ASSERT_FALSE(topo->StartDNS({{"turn.test", {srv4, srv6}}}, topo->dir() + "/dnsmasq.log"));
  std::shared_ptr<net::TCPListenerSocket> listener;
  // No address is given, so the listener takes connections of both families; the test dials it
  // over IPv4 and later over IPv6. The system picks the port, which is read back below.
  ASSERT_FALSE(topo->RunIn("srv", [&] { listener = *net::ListenTCP("tcp", std::nullopt); }));
  const std::string port = std::to_string(listener->LocalAddr().port);
  ASSERT_FALSE(topo->RunIn("a", [&] {
    net::StdNet network({.resolver = {.servers = {Addr::UDP(srv4, 53)}}});
    auto udp6 = network.ResolveUDPAddr("udp6", "turn.test:3478");
    ASSERT_TRUE(udp6.has_value()) << udp6.error().text();
    // The name has both addresses, so the "6" in the network name must select the IPv6 one, while
    // the port passes through unchanged.
    EXPECT_EQ(*udp6, Addr::UDP(srv6, 3478));
    auto tcp4 = network.ResolveTCPAddr("tcp4", "turn.test:443");
    ASSERT_TRUE(tcp4.has_value());
    EXPECT_EQ(*tcp4, Addr::TCP(srv4, 443));
    auto missing = network.ResolveUDPAddr("udp", "missing.test:1");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(Is(missing.error(), net::ErrNoSuchHost()));

    // The callbacks append to one list, so the comparison below checks their order as well as
    // their content.
    std::vector<std::string> events;
    net::DialerOptions options;
    options.trace.lookup_start = [&](std::string_view host) { events.push_back("lookup " + std::string(host)); };
    options.trace.lookup_done = [&](std::string_view, const std::vector<IPAddr>& addrs, const Error& err,
                                    bool coalesced) {
      events.push_back("looked up " + std::to_string(addrs.size()) + (err ? " failed" : "") +
                       (coalesced ? " coalesced" : ""));
    };
    options.trace.connect_start = [&](std::string_view network, const std::string& address) {
      events.push_back("connect " + std::string(network) + " " + address);
    };
    options.trace.connect_done = [&](std::string_view, const std::string&, const Error& err) {
      events.push_back(err ? "connect failed" : "connected");
    };
    auto conn = network.CreateDialer(options)->Dial("tcp4", "turn.test:" + port);
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    // "looked up 1" although the name has two addresses: a "tcp4" dial asks for IPv4 alone. A
    // failed or coalesced lookup would add a suffix and break the match.
    EXPECT_EQ(events, (std::vector<std::string>{"lookup turn.test", "looked up 1",
                                                "connect tcp4 " + srv4.String() + ":" + port, "connected"}));
    // An IP literal needs no lookup.
    events.clear();
    // JoinHostPort puts an IPv6 address in brackets, as in "[fd77:1::1]:443", so that the port can
    // be told from the address.
    ASSERT_TRUE(network.CreateDialer(options)->Dial("tcp6", net::JoinHostPort(srv6.String(), port)).has_value());
    // The two events are the start and the end of the connection attempt.
    EXPECT_EQ(events.size(), 2u);
  }));
}

// Our TLS and DTLS clients against coturn's TLS and DTLS port, whose
// certificate comes from a test CA made here.
TEST(NetnsTest, TLSAndDTLSAgainstCoturn) {
  SKIP_WITHOUT_NAMESPACES();
  auto topo = MakeTopology();
  ASSERT_TRUE(topo);
  const auto pki = net::testing::MakeTestPKI({"turn.test"}, {topo->IPv4("srv").String()});
  // The other CA issues for the same name, so in the failing cases the issuer, not the host name,
  // is what does not match.
  const auto other = net::testing::MakeTestPKI({"turn.test"}, {});
  // User and password keep their defaults; the handshakes below need no TURN credentials.
  ASSERT_FALSE(topo->StartTURN({.cert_pem = pki.server.cert_pem, .key_pem = pki.server.key_pem},
                               topo->dir() + "/turn.log"));
  const Addr tls_port = Addr::TCP(topo->IPv4("srv"), 5349);
  struct Case {
    const char* name;
    bool datagram;
    std::string roots;
    bool ok;
  };
  const Case cases[] = {
      {"TLS, test CA", false, pki.ca.cert_pem, true},
      {"DTLS, test CA", true, pki.ca.cert_pem, true},
      {"TLS, another CA", false, other.ca.cert_pem, false},
      {"DTLS, another CA", true, other.ca.cert_pem, false},
  };
  ASSERT_FALSE(topo->RunIn("a", [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto ctx = Context::WithTimeout(Context::Background(), 10s).first;
      // The name to verify is given here while the dial goes to an address, so no DNS server has
      // to run.
      const net::TLSConfig config{"turn.test", c.roots, false};
      Result<std::shared_ptr<net::TLSConn>> conn = Fail(Error());
      if (c.datagram) {
        auto udp = net::DialUDP("udp4", std::nullopt, Addr::UDP(tls_port.ip, tls_port.port));
        ASSERT_TRUE(udp.has_value());
        // From here on DTLS and TLS share the checks, as both clients return a TLSConn.
        conn = net::DTLSClient(ctx, *udp, config);
      } else {
        auto tcp = net::DialTCP(ctx, "tcp4", std::nullopt, tls_port);
        ASSERT_TRUE(tcp.has_value()) << tcp.error().text();
        conn = net::TLSClient(ctx, *tcp, config);
      }
      if (!c.ok) {
        ASSERT_FALSE(conn.has_value());
        // The failure has to be about the certificate; a timeout or a refused connection would not
        // count as a rejection.
        EXPECT_TRUE(Is(conn.error(), net::ErrCertificate())) << conn.error().text();
        continue;
      }
      ASSERT_TRUE(conn.has_value()) << conn.error().text();
      // rfind from position 0 is a prefix test. "TLSv1." accepts TLSv1.2 and TLSv1.3, while DTLS
      // must be version 1.2.
      EXPECT_EQ((*conn)->Version().rfind(c.datagram ? "DTLSv1.2" : "TLSv1.", 0), 0u) << (*conn)->Version();
      EXPECT_FALSE((*conn)->Close());
    }
  }));
}

// With NAT, srv sees a's IPv4 traffic from the NAT's outside address, b's
// from b itself; IPv6 is routed unchanged.
TEST(NetnsTest, NatNamespaceMasqueradesIPv4) {
  SKIP_WITHOUT_NAMESPACES();
  auto topo = MakeTopology({.nat = true});
  ASSERT_TRUE(topo);
  std::shared_ptr<net::UDPSocket> server;
  // Opened once in "srv" and then read from the test's own thread. Without an address it receives
  // both IPv4 and IPv6.
  ASSERT_FALSE(topo->RunIn("srv", [&] { server = *net::ListenUDP("udp", std::nullopt); }));
  const uint16_t port = server->LocalAddr().port;
  struct Case {
    const char* role;
    IPAddr to;
    IPAddr want_from;
  };
  const Case cases[] = {
      {"a", topo->IPv4("srv"), topo->IPv4("nat")},
      {"b", topo->IPv4("srv"), topo->IPv4("b")},
      {"a", topo->IPv6("srv"), topo->IPv6("a")},
  };
  // One deadline covers all three reads together, not 5 s for each.
  server->SetReadDeadline(net::DeadlineIn(5s));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " to " + c.to.String());
    ASSERT_FALSE(topo->RunIn(c.role, [&] {
      auto client = *net::DialUDP("udp", std::nullopt, Addr::UDP(c.to, port));
      // The client closes when the lambda ends, but the datagram is already on its way. It is read
      // before the next case sends, so the senders cannot be mixed up.
      ASSERT_TRUE(client->Write(std::vector<uint8_t>{7}).has_value());
    }));
    std::vector<uint8_t> buf(16);
    auto got = server->ReadFrom(buf);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Only the address is compared, since masquerading may change the source port.
    EXPECT_EQ(got->from.ip, c.want_from);
  }
}

TEST(NetnsTest, TeardownRemovesEverything) {
  SKIP_WITHOUT_NAMESPACES();
  std::vector<std::string> names;
  {
    auto topo = MakeTopology({.nat = true});
    ASSERT_TRUE(topo);
    // The names are copied now because the topology is gone when they are needed.
    for (const char* role : {"a", "b", "srv", "nat"}) names.push_back(topo->Namespace(role));
    // A running server makes the destructor stop a process before it deletes the namespace.
    ASSERT_FALSE(topo->StartDNS({}, topo->dir() + "/dnsmasq.log"));
  }
  struct stat st;
  for (const auto& name : names) EXPECT_NE(stat(("/run/netns/" + name).c_str(), &st), 0) << name;
}

// In a forked child (the test process has no other thread yet): a topology
// with dnsmasq and coturn running, its names written to fd, then nothing
// until it is killed (at most a minute).
[[noreturn]] void StartServersAndWait(int fd) {
  // Every way out of here is _exit, so neither the topology's destructor nor the test framework
  // copied from the parent runs in the child.
  auto topo = Topology::Create();
  if (!topo || (*topo)->StartDNS({}, (*topo)->dir() + "/dnsmasq.log") ||
      (*topo)->StartTURN({}, (*topo)->dir() + "/turn.log")) {
    _exit(1);
  }
  // The empty role gives the bare prefix, so the line looks like "READY bx1234-0- " and the
  // folder; the parent adds the roles itself.
  const std::string line = "READY " + (*topo)->Namespace("") + " " + (*topo)->dir() + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
  // 600 sleeps of 100 ms bound the wait to a minute, in case the parent dies before it kills this
  // process.
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(100ms);
  _exit(0);
}

// Reads the state from a line such as "1234 (dnsmasq) S 1". The name may itself hold a ")", so the
// last one is taken, and the state is two characters on. A missing file gives an empty string and
// counts as exited. So does a zombie, which has ended but still waits for its parent to collect
// it.
bool Exited(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// The processes below pid, as ctest finds them when it stops a test that
// overran its time.
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> found;
  std::error_code ec;
  // The kernel lists children by the thread that forked them, so every thread of the process is
  // visited. A process that has ended meanwhile simply adds nothing.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      found.push_back(child);
      for (pid_t below : Descendants(child)) found.push_back(below);
    }
  }
  return found;
}

// A test process killed with SIGKILL, together with every process below it
// (ctest's timeout), runs no teardown: its guard, which is not below it,
// stops the servers and deletes the namespaces and the scratch folder.
TEST(NetnsTest, AKilledTestLeavesNothingBehind) {
  SKIP_WITHOUT_NAMESPACES();
  int out[2];
  // Close-on-exec keeps the servers from inheriting the write end, which would hold the pipe open
  // after the child's death.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    StartServersAndWait(out[1]);
  }
  // With the parent's copy closed, a child that exits early brings end of file, and the loop stops
  // at once instead of waiting out its time.
  close(out[1]);
  std::string output;
  pollfd ready{out[0], POLLIN, 0};
  // At most 300 polls of 100 ms, about 30 s when nothing arrives.
  for (int i = 0; i < 300 && output.find("READY") == std::string::npos; ++i) {
    if (poll(&ready, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  const size_t at = output.find("READY ");
  // The newline is required as well, so that a cut-off line is not taken for a prefix and a
  // folder.
  if (at == std::string::npos || output.find('\n', at) == std::string::npos) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(out[0]);
    FAIL() << "the child did not start its servers:\n" << output;
  }
  // Skips the six characters of "READY ".
  std::istringstream words(output.substr(at + 6));
  std::string prefix, dir;
  words >> prefix >> dir;
  std::vector<pid_t> servers;
  for (const char* role : {"srv", "a", "b"}) {
    FILE* pids = popen(("ip netns pids " + prefix + role).c_str(), "r");
    ASSERT_NE(pids, nullptr);
    for (int pid; fscanf(pids, "%d", &pid) == 1;) servers.push_back(pid);
    pclose(pids);
  }
  // Makes sure that there is something to stop; with an empty list the later check on the servers
  // would pass without testing anything.
  ASSERT_EQ(servers.size(), 2u) << "dnsmasq and turnserver in " << prefix << "srv";

  const auto killed = std::chrono::steady_clock::now();
  // The list must be made while the child lives: once it is dead, its children get another parent
  // and can no longer be found below it.
  for (pid_t below : Descendants(child)) kill(below, SIGKILL);
  kill(child, SIGKILL);
  // Collects the child, so that no zombie of it remains.
  waitpid(child, nullptr, 0);
  close(out[0]);
  // True only when the servers have ended, the three namespace names are gone and the scratch
  // folder is gone. It looks at the state afresh on every call.
  auto all_gone = [&] {
    struct stat st;
    for (pid_t pid : servers) {
      if (!Exited(pid)) return false;
    }
    for (const char* role : {"srv", "a", "b"}) {
      if (stat(("/run/netns/" + prefix + role).c_str(), &st) == 0) return false;
    }
    return stat(dir.c_str(), &st) != 0;
  };
  // Bounded at 10 s; on a quiet machine it takes about half a second (the
  // guard's grace for SIGTERM is 400 ms).
  bool gone = false;
  // The check comes before the time test, so it runs at least once, and gone holds the result of
  // the latest look when the loop ends.
  while (!(gone = all_gone()) && std::chrono::steady_clock::now() - killed < 10s) {
    std::this_thread::sleep_for(20ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_TRUE(gone) << "left after " << took.count() << " ms: servers, namespaces " << prefix << "* or " << dir;
  std::cout << "everything gone " << took.count() << " ms after the SIGKILL" << std::endl;
}

}  // namespace
}  // namespace brindlex::testing::netns
