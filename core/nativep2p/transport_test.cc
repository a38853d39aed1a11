// The network's transport on loopback: observed UDP sockets and their token
// rewriting, the kinds of socket ListenUDP gives, alias resolution for UDP,
// stream dials with TLS, and the service DNS dialer.
#include <net/if.h>
#include <signal.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/ice/testing/hooked_net.h"
#include "core/net/bind_interface.h"
#include "core/net/errors.h"
#include "core/net/std_net.h"
#include "core/net/tcp_socket.h"
#include "core/net/testing/test_pki.h"
#include "core/net/tls_client.h"
#include "core/net/udp_socket.h"
#include "core/nativep2p/dns_lookup.h"
#include "core/nativep2p/ice_adapter.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/observed_udp_socket.h"
#include "core/nativep2p/phase_network.h"
#include "core/nativep2p/socket_binding.h"

namespace brindlex::nativep2p {
namespace {

using namespace std::chrono_literals;

// The interface index is asked from the kernel at run time because the tests compare it with the
// index a socket reports after binding. In those checks 0 stands for a socket bound to no
// interface.
Service Loopback() {
  return Service{"lo-service", "lo", static_cast<int>(if_nametoindex("lo")), net::IPAddr::V4(127, 0, 0, 1), {}, ""};
}

// The credentials are fixed because the tests here only look at addressing and paths. With the
// default empty hints the server offers no service addresses, so an alias can then only rest on
// the services passed to newNetwork.
protocol::P2PICEServer TransportServer(std::vector<std::string> urls, std::string hints = "") {
  protocol::P2PICEServer server;
  server.urls = std::move(urls);
  server.username = "user";
  server.credential = "secret";
  server.service_addresses.text = std::move(hints);
  return server;
}

// Port 0 lets the kernel choose a free port, so callers must read it back from LocalAddr(). The
// five second deadline turns a datagram that never arrives into a failed read instead of a hanging
// test.
std::shared_ptr<net::UDPSocket> Listener() {
  auto socket = net::ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(socket.has_value());
  (*socket)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  return *socket;
}

// The span only borrows the characters, so the text must outlive each use of it. String literals
// and named arrays do; a temporary string would last only until the end of the full expression.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A network with three aliases: native-1 (ordinary TCP), native-2 (the UDP
// server on loopback, token 240.0.0.2) and native-3 (the TCP server on
// loopback, token 240.0.0.3).
struct Fixture {
  std::shared_ptr<net::UDPSocket> server = Listener();
  std::vector<std::string> reported;
  std::mutex reported_mu;
  // Declared last so that it is destroyed first: the fixture lets go of the network while the
  // vector and the mutex used by its diagnostic callback still exist.
  std::shared_ptr<Network> network;

  Fixture() {
    NetworkSettings settings;
    // The callback captures this, so the fixture has to stay where it was built. The lock is
    // needed because the racing test writes from two threads, and a refused write is reported from
    // inside the write.
    settings.diagnostic = [this](const Error& err) {
      std::lock_guard lock(reported_mu);
      reported.push_back(err.text());
    };
    const std::string port = std::to_string(server->LocalAddr().port);
    // One service and two URLs give the three aliases: the enhanced ones are numbered after the
    // ordinary one. The port of the UDP URL is that of the real server above, so a write to token
    // 2 has somewhere to arrive.
    network = newNetwork(Context::Background(), {TransportServer({"turn:127.0.0.1:" + port, "turn:127.0.0.1:9?transport=tcp"})},
                         std::make_shared<net::StdNet>(), {Loopback()}, settings);
  }
  net::Addr Token(int n, uint16_t port) const { return net::Addr::UDP(net::IPAddr::V4(240, 0, 0, n), port); }
  // Each call gives a fresh socket that has chosen no service path yet. The cast gives access to
  // the observed socket's own methods, and the deadline bounds reads as in Listener().
  std::shared_ptr<ObservedUDPSocket> Open() {
    auto socket = network->ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(socket.has_value()) << socket.error().text();
    auto observed = std::dynamic_pointer_cast<ObservedUDPSocket>(*socket);
    EXPECT_TRUE(observed);
    observed->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    return observed;
  }
};

TEST(ObservedUDPSocketTest, TokenWritesBindOnceAndRepliesReadAsTheToken) {
  Fixture f;
  auto socket = f.Open();
  const uint16_t port = f.server->LocalAddr().port;
  uint8_t buf[64];

  // A peer address passes unchanged and binds nothing.
  ASSERT_TRUE(socket->WriteTo(Bytes("peer"), f.server->LocalAddr()).has_value());
  // This read also drains the "peer" datagram, so that the next read on the server can only see
  // the one sent to the token.
  ASSERT_TRUE(f.server->ReadFrom(buf).has_value());
  EXPECT_EQ(socket->NativeICEInterface(), 0);
  // The binding is asked both through the socket's method and through the free function, which
  // must agree before and after the first token write.
  EXPECT_EQ(*observedBinding(*socket), 0);

  auto written = socket->WriteTo(Bytes("token"), f.Token(2, port));
  ASSERT_TRUE(written.has_value()) << written.error().text();
  auto got = f.server->ReadFrom(buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->size), "token");
  // The datagram leaves from the port the socket had from the start, so binding to the service did
  // not replace it with another socket. The address in got->from is then used as the target for
  // the replies below.
  EXPECT_EQ(got->from.port, socket->LocalAddr().port);
  EXPECT_EQ(socket->NativeICEInterface(), Loopback().index);
  EXPECT_EQ(*observedBinding(*socket), Loopback().index);
  // A further write to the same token is accepted, because it asks for the path already chosen.
  // Its datagram is left unread, which does no harm since the server only sends from here on.
  ASSERT_TRUE(socket->WriteTo(Bytes("again"), f.Token(2, port)).has_value());

  // The selected server answers as the token; another port on the same
  // address stays itself.
  ASSERT_TRUE(f.server->WriteTo(Bytes("reply"), got->from).has_value());
  auto reply = socket->ReadFrom(buf);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->from, f.Token(2, port));
  auto other = Listener();
  ASSERT_TRUE(other->WriteTo(Bytes("other"), got->from).has_value());
  reply = socket->ReadFrom(buf);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->from, other->LocalAddr());

  // Another alias's token: refused, and reported once under its alias.
  for (int i = 0; i < 2; ++i) {
    // Alias 3 has a service on the same interface, yet the write is refused: the path is tied to
    // the alias, not just to the interface. The second pass fails in the same way but must not add
    // a second report.
    auto refused = socket->WriteTo(Bytes("x"), f.Token(3, 9));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "ICE socket cannot change its native service path");
  }
  EXPECT_EQ(f.reported, std::vector<std::string>{"ICE socket cannot change its native service path"});

  // Only the protocol is changed. The same address and port were accepted as a peer at the top of
  // the test, so the refusal can only come from the protocol check.
  net::Addr not_udp = f.server->LocalAddr();
  not_udp.protocol = net::Protocol::kTCP;
  EXPECT_EQ(socket->WriteTo(Bytes("x"), not_udp).error().text(), "native ICE socket requires UDP address");
}

// The first token write decides the path, so two at once must agree on one winner. With the same
// alias both succeed (2 and 0); with different aliases exactly one does (1 and 1), whichever
// thread gets there first.
TEST(ObservedUDPSocketTest, RacingFirstWritesBindOnce) {
  Fixture f;
  const uint16_t port = f.server->LocalAddr().port;
  // One run may well miss the overlap of the two threads, so each pairing is tried twenty times.
  for (int round = 0; round < 20; ++round) {
    for (bool same_alias : {true, false}) {
      // A path choice is kept for the life of a socket, so each attempt needs a new one.
      auto socket = f.Open();
      std::atomic<int> ok{0}, path_errors{0};
      // Runs on both threads, hence the atomic counters. A failure with a different text raises
      // neither counter and so shows up as a wrong total below.
      auto write = [&](net::Addr to) {
        auto n = socket->WriteTo(Bytes("x"), to);
        if (n) ++ok;
        else if (n.error().text() == "ICE socket cannot change its native service path") ++path_errors;
      };
      std::thread a(write, f.Token(2, port));
      std::thread b(write, same_alias ? f.Token(2, port) : f.Token(3, 9));
      // Both joins must come before the counters are read, and before the socket and counters that
      // the threads use by reference go away.
      a.join();
      b.join();
      EXPECT_EQ(ok.load(), same_alias ? 2 : 1);
      EXPECT_EQ(path_errors.load(), same_alias ? 0 : 1);
      // This holds for either winner, because tokens 2 and 3 both belong to the loopback service.
      EXPECT_EQ(socket->NativeICEInterface(), Loopback().index);
      socket->Close();
    }
  }
}

TEST(ObservedUDPSocketTest, ClosingForgetsAndAClosedNetworkRefusesWrites) {
  Fixture f;
  auto socket = f.Open();
  auto kept = f.Open();
  EXPECT_EQ(f.network->trackedCount(), 2u);
  // Close returns an error value that tests false on success. Closing one of the two sockets must
  // take just that one off the network's list, leaving a count of 1.
  EXPECT_FALSE(socket->Close());
  EXPECT_EQ(f.network->trackedCount(), 1u);
  EXPECT_FALSE(f.network->Close());
  // The target is an ordinary peer address, not a token, so the refusal cannot come from the
  // choice of a path. The error is the cancellation of the network's context.
  auto n = kept->WriteTo(Bytes("x"), f.server->LocalAddr());
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), ErrCancelled()));
  // A write refused because the network ended is a normal shutdown and does not reach the
  // diagnostic callback.
  EXPECT_TRUE(f.reported.empty());
}

// A batch is one write for the network: to the token it goes to the
// selected server, whole and in order; once the network's context has
// ended, every packet of a batch is refused and none leaves.
TEST(ObservedUDPSocketTest, BatchWritesRewriteOnceAndAClosedNetworkRefusesEveryPacket) {
  Fixture f;
  auto socket = f.Open();
  // The lengths differ (3, 4 and 5 bytes), so a result put in the wrong slot is caught by its size
  // as well as a wrong order by its text. The spans in packets point into this array, which
  // therefore has to outlive them.
  const std::string texts[] = {"one", "two!", "three"};
  std::vector<std::span<const uint8_t>> packets;
  for (const auto& t : texts) packets.push_back(Bytes(t));
  // One result slot for each packet, in the same order. They start as a successful 0, so a slot
  // the batch left untouched would fail the size check.
  std::vector<Result<size_t>> results(packets.size(), size_t{0});
  socket->WriteBatchTo(packets, f.Token(2, f.server->LocalAddr().port), results);
  uint8_t buf[64];
  for (size_t i = 0; i < packets.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().text();
    EXPECT_EQ(*results[i], packets[i].size());
    auto got = f.server->ReadFrom(buf);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->size), texts[i]);
    EXPECT_EQ(got->from.port, socket->LocalAddr().port);
  }
  EXPECT_EQ(socket->NativeICEInterface(), Loopback().index);

  net::Addr not_udp = f.server->LocalAddr();
  not_udp.protocol = net::Protocol::kTCP;
  // The result slots still hold the successes of the first batch. The loop can only pass if the
  // refusal overwrites all three of them, not just the first.
  socket->WriteBatchTo(packets, not_udp, results);
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "native ICE socket requires UDP address");
  }

  EXPECT_FALSE(f.network->Close());
  // After the close both kinds of target are tried, a plain peer and the token already bound to
  // this socket, since neither may let a packet out.
  for (const net::Addr& to : {f.server->LocalAddr(), f.Token(2, f.server->LocalAddr().port)}) {
    socket->WriteBatchTo(packets, to, results);
    for (const auto& r : results) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), ErrCancelled())) << r.error().text();
    }
  }
  // The loop above has already read the three delivered packets, so anything readable now would
  // have leaked from a refused batch. The short deadline replaces the five seconds of Listener(),
  // because here running into it is the expected result.
  f.server->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
  EXPECT_FALSE(f.server->ReadFrom(buf).has_value());
}

TEST(NetworkTransportTest, ListenUDPKinds) {
  Fixture f;
  struct Case {
    const char* name;
    std::optional<net::Addr> local;
    // Doubles as the expected error text: any value other than the two kinds is compared with the
    // error of a refused call.
    const char* want;  // "observed", "plain" or the refusal
  };
  const Case cases[] = {
      {"no local address", std::nullopt, "observed"},
      {"multicast DNS", net::Addr::UDP(net::IPAddr::V4(224, 0, 0, 251), 0), "plain"},
      {"fake-IP address", net::Addr::UDP(net::IPAddr::V4(198, 19, 0, 1), 0),
       "native network does not use the local proxy tunnel address"},
  };
  for (const Case& c : cases) {
    auto socket = f.network->ListenUDP("udp4", c.local);
    if (std::string(c.want) == "observed" || std::string(c.want) == "plain") {
      ASSERT_TRUE(socket.has_value()) << c.name << ": " << socket.error().text();
      const bool observed = std::dynamic_pointer_cast<ObservedUDPSocket>(*socket) != nullptr;
      EXPECT_EQ(observed, std::string(c.want) == "observed") << c.name;
    } else {
      ASSERT_FALSE(socket.has_value()) << c.name;
      EXPECT_EQ(socket.error().text(), c.want) << c.name;
    }
  }
  // The two accepted sockets still count although the loop's handles to them are gone, because
  // nothing has closed them. The refused address adds nothing.
  EXPECT_EQ(f.network->trackedCount(), 2u);
  // Packet sockets of "udp" resolve and become observed sockets; others go
  // to the platform.
  auto packet = f.network->ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(packet.has_value());
  EXPECT_TRUE(std::dynamic_pointer_cast<ObservedUDPSocket>(*packet));
  // A packet socket has no TCP form, so this call must fail, and it leaves the count unchanged.
  EXPECT_FALSE(f.network->ListenPacket("tcp", "127.0.0.1:0").has_value());
  auto dialled = f.network->DialUDP("udp4", std::nullopt, f.server->LocalAddr());
  ASSERT_TRUE(dialled.has_value());
  EXPECT_FALSE(std::dynamic_pointer_cast<ObservedUDPSocket>(*dialled));
  // The two sockets from the loop, the packet socket and the dialled one make 4. A dialled socket
  // is not an observed one but is still tracked, so that the network can close it.
  EXPECT_EQ(f.network->trackedCount(), 4u);
  EXPECT_FALSE(f.network->Close());
  // Closing the network closes this plain socket itself, so a write reports a closed connection.
  // An observed socket reports the cancelled context instead.
  EXPECT_TRUE(Is((*dialled)->Write(Bytes("x")).error(), net::ErrClosedConn()));
}

// The ips text is pasted into the JSON array as it is, so the caller supplies quoted addresses
// separated by commas. The expiry lies far in the future, so the hints do not run out by
// themselves during a test.
std::string TransportHints(const std::string& url, const std::string& ips) {
  return R"({"cloud_instance_id":"cloud","config_revision":1,"services":[{"url":")" + url + R"(","ips":[)" + ips +
         R"(],"resolved_at_unix":1,"expires_at_unix":4102444800}]})";
}

TEST(NetworkTransportTest, EnhancedAliasesResolveToTheirTokenAndRotate) {
  // The same string goes into the server's URL list and into its hints, so that the hinted
  // addresses belong to this URL.
  const std::string url = "turn:turn.example.com:3478";
  const auto servers = std::vector{TransportServer({url}, TransportHints(url, R"("203.0.114.1","203.0.114.2")"))};
  // Hint-only alias native-1 (no services): no DNS at all.
  auto first = newNetwork(Context::Background(), servers, std::make_shared<net::StdNet>(), {}, {});
  auto second = newNetwork(Context::Background(), servers, std::make_shared<net::StdNet>(), {}, {});
  for (const auto& network : {first, second}) {
    auto endpoint = network->endpointFor("native-1.invalid:3478");
    ASSERT_TRUE(endpoint);
    auto chosen = network->resolveAt(Context::Background(), *endpoint);
    ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
    // The expected address follows from the network's own rotation value, so the test does not
    // depend on how many networks were made before. A rotation of 6 gives 6 % 2 == 0 and the first
    // address, 7 gives the second.
    EXPECT_EQ(chosen->String(), network->rotation() % 2 == 0 ? "203.0.114.1" : "203.0.114.2");

    auto token = network->ResolveUDPAddr("udp4", "native-1.invalid:3478");
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->String(), "240.0.0.1:3478");
    EXPECT_EQ(network->ResolveUDPAddr("udp6", "native-1.invalid:3478").error().text(),
              "native address enhancement is IPv4 only");
  }

  // Revoking leaves the alias known, so endpointFor still answers, but no address remains behind
  // it. The two networks are used for one failure each, so that neither state hides the other.
  first->RevokeServiceHints();
  auto endpoint = first->endpointFor("native-1.invalid:3478");
  EXPECT_EQ(first->resolveAt(Context::Background(), *endpoint).error().text(),
            "native service address slot 0 unavailable");
  second->MarkSnapshotStale();
  // The endpoint came from the first network. It can be used here because both were built from the
  // same server list.
  EXPECT_EQ(second->resolveAt(Context::Background(), *endpoint).error().text(),
            "native network snapshot is stale for new enhanced operations");
}

TEST(NetworkTransportTest, OrdinaryUDPResolutionAndLiterals) {
  auto network = newNetwork(Context::Background(), {TransportServer({"turn:127.0.0.1:3478?transport=tcp"})},
                            std::make_shared<net::StdNet>(), {Loopback()}, {});
  // An ordinary alias resolves to its real host; a literal stays itself.
  EXPECT_EQ(network->ResolveUDPAddr("udp4", "native-1.invalid:3478")->String(), "127.0.0.1:3478");
  // The address belongs to no alias and passes through with its port unchanged.
  EXPECT_EQ(network->ResolveUDPAddr("udp4", "192.0.2.1:9")->String(), "192.0.2.1:9");
  // A fake-IP literal resolves to itself but is no usable answer.
  auto answers = network->lookupOnService(Context::Background(), Service{}, "198.18.0.9");
  // The lookup itself succeeds and the address is filtered out afterwards, so a caller has to
  // check for an empty list as well as for an error.
  ASSERT_TRUE(answers.has_value());
  EXPECT_TRUE(answers->empty());
}

TEST(NetworkTransportTest, ServiceDNSWithOnlyUnusableServers) {
  Service service = Loopback();
  // One address lies in the fake-IP range and the other is loopback. Neither is accepted as a DNS
  // server, even though the service itself is on loopback, so no server remains to be asked.
  service.dns = {*net::IPAddr::Parse("198.18.0.53"), *net::IPAddr::Parse("127.0.0.1")};
  for (const char* network : {"udp", "tcp"}) {
    auto conn = dialDNS(Context::Background(), service, network);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().text(), "interface DNS unavailable");
    EXPECT_TRUE(Is(conn.error(), ErrInterfaceDNSUnavailable()));
  }
  // The full lookup must keep the same error kind that dialDNS gives, so that callers can
  // recognise it with Is. The timeout limits the wait should a query go out after all.
  auto answers = lookupService(Context::WithTimeout(Context::Background(), 5s).first, nullptr, service,
                               {"turn.example.com", 4, 0, 0}, {});
  ASSERT_FALSE(answers.has_value());
  EXPECT_TRUE(Is(answers.error(), ErrInterfaceDNSUnavailable())) << answers.error().text();
}

// One TLS handshake on loopback with the given certificate, then it waits
// for the client to go away.
class TLSAcceptor {
 public:
  explicit TLSAcceptor(const net::testing::TestCert& cert) {
    // A client that refuses the certificate goes away while OpenSSL still
    // writes to the plain descriptor.
    signal(SIGPIPE, SIG_IGN);
    // The socket is bound and listening before the thread starts, so port() is valid as soon as
    // the constructor returns, and a client that connects early waits in the backlog.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    // The bind above asked for port 0; this reads the port the kernel assigned back into the same
    // structure.
    socklen_t len = sizeof sin;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    // On the listening socket the receive timeout limits accept. Without it a test whose client
    // does not connect would block for good in the destructor's join.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    listen(fd_, 4);
    // The certificate is captured by value, because the memory BIOs in Serve read its PEM text
    // without copying it and the thread must not depend on the caller's object.
    thread_ = std::thread([this, cert] { Serve(cert); });
  }
  ~TLSAcceptor() {
    // The join comes before the close because the thread may still be waiting in accept on this
    // descriptor.
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve(const net::testing::TestCert& cert) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
    BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, k);
    const int conn = accept(fd_, nullptr, nullptr);
    if (conn >= 0) {
      // The accepted connection gets its own timeout, which limits both the handshake and the read
      // after it if the client goes silent.
      timeval tv{5, 0};
      setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) == 1) {
        char buf[64];
        // The result does not matter. The read keeps the connection open while the test examines
        // it, and returns once the client closes or the timeout passes.
        SSL_read(ssl, buf, sizeof buf);
      }
      SSL_free(ssl);
      // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open and
      // it has to be closed here.
      close(conn);
    }
    ERR_clear_error();
    // The context holds its own references to the certificate and the key, so these two are
    // released separately.
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    SSL_CTX_free(ctx);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(NetworkTransportTest, TURNOverTLSChecksTheConfiguredHost) {
  // The configured host is "localhost" (the hosts file); the alias name is
  // never what the certificate is checked against.
  const auto good = net::testing::MakeTestPKI({"localhost"}, {});
  // This certificate names the enhanced alias but not localhost. If the check used the alias name,
  // the third case would wrongly connect.
  const auto wrong_name = net::testing::MakeTestPKI({"native-2.invalid", "other.test"}, {});
  struct Case {
    const char* name;
    const net::testing::TestPKI* served;
    bool enhanced;
    bool ok;
  };
  const Case cases[] = {
      {"ordinary alias, good certificate", &good, false, true},
      {"enhanced alias, good certificate", &good, true, true},
      {"certificate for the alias name only", &wrong_name, true, false},
      {"ordinary alias, certificate for another host", &wrong_name, false, false},
  };
  for (const Case& c : cases) {
    TLSAcceptor acceptor(c.served->server);
    const std::string port = std::to_string(acceptor.port());
    NetworkSettings settings;
    // The authority trusted is the one that issued the served certificate, so the chain is good in
    // all four cases and only the host name can decide the outcome.
    settings.roots = c.served->ca.cert_pem;
    auto network = newNetwork(Context::Background(), {TransportServer({"turns:localhost:" + port})},
                              std::make_shared<net::StdNet>(), {Loopback()}, settings);
    // native-1 is the ordinary alias, native-2 the enhanced one on loopback.
    const std::string alias = (c.enhanced ? "native-2.invalid:" : "native-1.invalid:") + port;
    auto conn = network->Dial("tcp", alias);
    if (c.ok) {
      ASSERT_TRUE(conn.has_value()) << c.name << ": " << conn.error().text();
      auto* tls = dynamic_cast<net::TLSConn*>(conn->get());
      ASSERT_NE(tls, nullptr) << c.name;
      // A stream shows the real server address, unlike a UDP socket, where the selected server
      // reads as its token.
      EXPECT_EQ((*conn)->RemoteAddr().String(), "127.0.0.1:" + port) << c.name;
      // Only the enhanced alias ties the connection to the service's interface; the ordinary one
      // leaves the choice to the system and reports 0.
      EXPECT_EQ(*observedBinding(**conn), c.enhanced ? Loopback().index : 0) << c.name;
      EXPECT_EQ(network->trackedCount(), 1u) << c.name;
    } else {
      ASSERT_FALSE(conn.has_value()) << c.name;
      // The prefix tells which step failed, while the certificate error stays reachable underneath
      // through Is.
      EXPECT_TRUE(conn.error().text().starts_with("authenticate original TURN TLS service: ")) << conn.error().text();
      EXPECT_TRUE(Is(conn.error(), net::ErrCertificate())) << c.name;
      EXPECT_EQ(network->trackedCount(), 0u) << c.name;
    }
    // Closing the network also ends an open TLS connection. The acceptor's read then returns, and
    // its destructor, which runs at the end of this pass, need not wait for the timeout.
    EXPECT_FALSE(network->Close()) << c.name;
  }
}

TEST(NetworkTransportTest, DialFailuresAreWrappedAndReportedOncePerAlias) {
  std::vector<std::string> reported;
  NetworkSettings settings;
  settings.diagnostic = [&](const Error& err) { reported.push_back(err.text()); };
  // A UDP listener is opened just to obtain a port number the kernel considers free.
  auto closed_port = Listener();
  const std::string port = std::to_string(closed_port->LocalAddr().port);
  closed_port->Close();  // nothing listens on TCP there either
  auto network = newNetwork(Context::Background(), {TransportServer({"turn:127.0.0.1:" + port + "?transport=tcp"})},
                            std::make_shared<net::StdNet>(), {}, settings);
  // Both attempts must return the full error to the caller, but the diagnostic callback hears of
  // the alias only once, hence the count of 1 below.
  for (int i = 0; i < 2; ++i) {
    auto conn = network->Dial("tcp", "native-1.invalid:" + port);
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().text().starts_with("dial native ICE service: ")) << conn.error().text();
    EXPECT_TRUE(net::IsErrno(conn.error(), ECONNREFUSED));
  }
  EXPECT_EQ(reported.size(), 1u);
}

TEST(NetworkTransportTest, PlatformTCPDialIsTracked) {
  auto listener = net::ListenTCP("tcp4", net::Addr::TCP(net::IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(listener.has_value());
  auto network = newNetwork(Context::Background(), {}, std::make_shared<net::StdNet>(), {}, {});
  // Nothing accepts the connection: the kernel completes it in the listener's backlog, which is
  // enough for the dial to succeed.
  auto conn = network->dialPlatformTCP(Context::Background(), "tcp4", std::nullopt, (*listener)->LocalAddr());
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_EQ(network->trackedCount(), 1u);
  EXPECT_FALSE(network->Close());
  EXPECT_TRUE(Is((*conn)->Write(Bytes("x")).error(), net::ErrClosedConn()));
  auto closed = newNetwork(Context::Background(), {}, std::make_shared<net::StdNet>(), {}, {});
  closed->Close();
  // The listener is still open, so the refusal comes from the closed network. A connection made
  // too late must not escape the list that Close works through.
  auto late = closed->dialPlatformTCP(Context::Background(), "tcp4", std::nullopt, (*listener)->LocalAddr());
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), net::ErrClosedConn()));
}

// The last event of each kind the network recorded.
class LastOfKind : public PathCapture {
 public:
  // The fields are copied into owned strings, so they stay valid after the call. A newer event of
  // the same kind replaces the older one completely instead of being merged with it.
  void Record(std::string_view kind, CaptureFields fields) override {
    std::lock_guard lock(mu_);
    last_[std::string(kind)] = std::map<std::string, std::string>(fields.begin(), fields.end());
  }
  // Returns a copy taken under the lock. An empty optional means the kind was not recorded at all,
  // which some tests check for on purpose.
  std::optional<std::map<std::string, std::string>> Last(const std::string& kind) {
    std::lock_guard lock(mu_);
    auto it = last_.find(kind);
    if (it == last_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> last_;
};

TEST(NetworkTransportTest, PlatformTCPDialRecordsItsOutcome) {
  auto listener = net::ListenTCP("tcp4", net::Addr::TCP(net::IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(listener.has_value());
  auto closed = net::ListenTCP("tcp4", net::Addr::TCP(net::IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(closed.has_value());
  // The address must be read before the close. It then names a port on which a connection attempt
  // is refused at once.
  const net::Addr closed_addr = (*closed)->LocalAddr();
  (*closed)->Close();
  struct Case {
    const char* name;
    const char* network;
    net::Addr remote;
    std::string family;
    bool ok;
  };
  const Case cases[] = {
      {"IPv4 dial to a listener", "tcp4", (*listener)->LocalAddr(), "ipv4", true},
      {"dial to a closed port", "tcp", closed_addr, "any", false},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the first case's events from answering for the second.
    auto capture = std::make_shared<LastOfKind>();
    NetworkSettings settings;
    settings.capture = capture;
    auto network = newNetwork(Context::Background(), {}, std::make_shared<net::StdNet>(), {}, settings);
    // The dial runs under an operation of its caller.
    const Context enclosing = withCaptureOperation(Context::Background(), 42);
    auto conn = network->dialPlatformTCP(enclosing, c.network, std::nullopt, c.remote);
    auto dial = capture->Last("tcp_dial");
    ASSERT_TRUE(dial) << c.name;
    EXPECT_EQ((*dial)["family"], c.family) << c.name;
    EXPECT_EQ((*dial)["phase"], c.ok ? "completed" : "failed") << c.name;
    EXPECT_EQ((*dial)["parent_operation_id"], "42") << c.name;
    // The platform dialer's own connect attempt is traced too, as a child
    // of the dial.
    auto connect = capture->Last("tcp_connect");
    ASSERT_TRUE(connect) << c.name;
    EXPECT_EQ((*connect)["peer"], c.remote.String()) << c.name;
    EXPECT_EQ((*connect)["parent_operation_id"], (*dial)["operation_id"]) << c.name;
    // Zero is what an operation without a parent carries, so this makes sure the match between the
    // two events is a real link and not two missing values.
    EXPECT_NE((*dial)["operation_id"], "0") << c.name;
    if (c.ok) {
      ASSERT_TRUE(conn.has_value()) << c.name << ": " << conn.error().text();
      // Reading a missing field through the map gives an empty string, so this accepts an event
      // with no error field as well as one with an empty field.
      EXPECT_EQ((*dial)["error"], "") << c.name;
      EXPECT_EQ(network->trackedCount(), 1u) << c.name;
      EXPECT_FALSE(capture->Last("socket_open_failed")) << c.name;
    } else {
      ASSERT_FALSE(conn.has_value()) << c.name;
      EXPECT_TRUE(net::IsErrno(conn.error(), ECONNREFUSED)) << conn.error().text();
      EXPECT_NE((*connect)["error"], "") << c.name;
      auto failed = capture->Last("socket_open_failed");
      ASSERT_TRUE(failed) << c.name;
      EXPECT_EQ((*failed)["remote"], c.remote.String()) << c.name;
      EXPECT_EQ(network->trackedCount(), 0u) << c.name;
    }
    EXPECT_FALSE(network->Close()) << c.name;
  }
}

// A machine network whose dialer answers a stream dial with a datagram
// socket, which it keeps to look at afterwards.
class DatagramDialNet : public ice::testing::HookedNet {
 public:
  // The shared reference keeps the socket object alive after the network has dropped it, so the
  // test can see whether it was closed.
  std::shared_ptr<net::UDPSocket> handed;
  std::shared_ptr<net::Dialer> CreateDialer(net::DialerOptions) override {
    struct Dialer : net::Dialer {
      // A plain pointer, so the network object must outlive the dialers it creates; the test keeps
      // it in base for that.
      DatagramDialNet* owner;
      explicit Dialer(DatagramDialNet* o) : owner(o) {}
      Result<std::shared_ptr<net::Conn>> DialContext(const Context&, std::string_view,
                                                     std::string_view address) override {
        // Connecting a UDP socket needs no peer, so this succeeds although nothing listens on the
        // port. The dial can then only fail because of the type of what it got.
        auto remote = net::StdNet().ResolveUDPAddr("udp4", address);
        if (!remote) return Fail(remote.error());
        auto socket = net::DialUDP("udp4", std::nullopt, *remote);
        if (!socket) return Fail(socket.error());
        owner->handed = *socket;
        return std::shared_ptr<net::Conn>(*socket);
      }
    };
    return std::make_shared<Dialer>(this);
  }
};

TEST(NetworkTransportTest, APlatformDialThatReturnsNoStreamIsClosedAndNamesWhatItGot) {
  auto base = std::make_shared<DatagramDialNet>();
  auto capture = std::make_shared<LastOfKind>();
  NetworkSettings settings;
  settings.capture = capture;
  auto network = newNetwork(Context::Background(), {}, base, {}, settings);
  auto conn = network->dialPlatformTCP(Context::Background(), "tcp4", std::nullopt,
                                       net::Addr::TCP(net::IPAddr::V4(127, 0, 0, 1), 9));
  ASSERT_FALSE(conn.has_value());
  // The message carries the full class name of the object received, which the code must find from
  // the object itself, since it only holds a Conn.
  EXPECT_EQ(conn.error().text(), "platform TCP dial returned brindlex::net::UDPSocket");
  ASSERT_TRUE(base->handed);
  EXPECT_TRUE(Is(base->handed->Write(Bytes("x")).error(), net::ErrClosedConn()));
  EXPECT_EQ(network->trackedCount(), 0u);
  auto dial = capture->Last("tcp_dial");
  ASSERT_TRUE(dial);
  EXPECT_EQ((*dial)["phase"], "failed");
  EXPECT_EQ((*dial)["error"], conn.error().text());
  EXPECT_FALSE(network->Close());
}

// Every record the network hands its capture, in order.
class AllRecords : public PathCapture {
 public:
  // A started and a completed event share the same kind, so keeping only the latest would lose the
  // first. The order of arrival is kept for the same reason.
  void Record(std::string_view kind, CaptureFields fields) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(std::string(kind), std::map<std::string, std::string>(fields.begin(), fields.end()));
  }
  std::vector<std::map<std::string, std::string>> Of(const std::string& kind) {
    std::lock_guard lock(mu_);
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& [k, fields] : records_) {
      if (k == kind) out.push_back(fields);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> records_;
};

// Each writer of a name lookup records it as one timed operation: started,
// then ended under the same identifier with its count, a child of the
// operation its context carries.
TEST(NetworkTransportTest, NameLookupsAreTimedOperations) {
  const Context enclosing = withCaptureOperation(Context::Background(), 9);
  struct Case {
    const char* name;
    // Receives both the network and the capture, because lookupService is a free function that
    // takes its capture directly while the other two record through the network's settings.
    std::function<bool(Network&, PathCapture*)> lookup;
    const char* parent;
  };
  // ResolveUDPAddr takes no context, so its lookup has no parent and reports 0. The other two
  // receive the enclosing operation and must report 9.
  const Case cases[] = {
      {"ordinary UDP resolution",
       [](Network& n, PathCapture*) { return n.ResolveUDPAddr("udp4", "localhost:3478").has_value(); }, "0"},
      {"phase resolution",
       [&](Network& n, PathCapture*) {
         // The phase is laid over the enclosing context, and the operation number has to survive
         // that wrapping for the parent to be 9.
         const Context phase = withNativePhase(enclosing, ice::NewPhaseControl(false, nullptr), 4);
         return n.resolvePhaseAddress(phase, "udp4", "localhost:3478").has_value();
       },
       "9"},
      {"lookup on a service",
       [&](Network&, PathCapture* capture) {
         return lookupService(enclosing, capture, Service{}, {"localhost", 4, 3, 0, {}}, {}).has_value();
       },
       "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<AllRecords>();
    NetworkSettings settings;
    settings.capture = capture;
    auto network = newNetwork(Context::Background(), {}, std::make_shared<net::StdNet>(), {}, settings);
    ASSERT_TRUE(c.lookup(*network, capture.get()));
    auto lookups = capture->Of("dns_lookup");
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_EQ(lookups[0]["phase"], "started");
    EXPECT_EQ(lookups[1]["phase"], "completed");
    EXPECT_EQ(lookups[1]["operation_id"], lookups[0]["operation_id"]);
    EXPECT_EQ(lookups[0]["parent_operation_id"], c.parent);
    // The host is recorded as a reference derived from its name, not as the name itself.
    EXPECT_EQ(lookups[1]["reference"], privateReference("localhost"));
    EXPECT_NE(lookups[1]["count"], "0");
    EXPECT_EQ(lookups[1]["error"], "");
    EXPECT_FALSE(network->Close());
  }
}

// The platform dialer's lookup of a name: with a preparation owner it goes
// through the shared DNS work, so a second dial of the name takes the
// answer already there (coalesced); without one each lookup is its own.
TEST(NetworkTransportTest, DialLookupsAreCoalescedThroughTheSharedDNSWork) {
  auto listener = net::ListenTCP("tcp4", net::Addr::TCP(net::IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(listener.has_value());
  const std::string port = std::to_string((*listener)->LocalAddr().port);
  auto owner = NewPreparationOwner("/nonexistent", "desktop", nullptr);
  std::atomic<int> queries{0};
  // Replaces the real resolver and counts its calls. It answers only relay.test for IPv4, so a
  // successful dial of that name proves the answer came through here.
  owner->setResolve([&](const Context&, PathCapture*, const Service&, const LookupQuery& query)
                        -> Result<std::vector<net::IPAddr>> {
    ++queries;
    if (query.host != "relay.test" || query.family != 4) return Fail(NewError("unexpected query"));
    return std::vector<net::IPAddr>{net::IPAddr::V4(127, 0, 0, 1)};
  });
  struct Case {
    const char* name;
    bool shared;
    const char* host;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"through the shared DNS work", true, "relay.test", "false", "true"},
      {"the platform resolver alone", false, "localhost", "false", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<LastOfKind>();
    NetworkSettings settings;
    settings.capture = capture;
    if (c.shared) settings.preparation = owner;
    auto network = newNetwork(Context::Background(), {}, std::make_shared<net::StdNet>(), {}, settings);
    // In the shared case the first dial does the query ("false") and the second finds its answer
    // ("true"). Without a preparation owner both dials look the name up for themselves.
    for (const char* want : {c.first, c.second}) {
      auto conn = network->Dial("tcp4", std::string(c.host) + ":" + port);
      ASSERT_TRUE(conn.has_value()) << conn.error().text();
      // Each dial records a started and then a completed lookup, so the last one is the completed
      // event of the dial just made.
      auto lookup = capture->Last("dns_lookup");
      ASSERT_TRUE(lookup);
      EXPECT_EQ((*lookup)["phase"], "completed");
      EXPECT_EQ((*lookup)["coalesced"], want);
      EXPECT_EQ((*lookup)["parent_operation_id"], (*capture->Last("tcp_dial"))["operation_id"]);
    }
    EXPECT_FALSE(network->Close());
  }
  // One query for both dials of the shared case.
  EXPECT_EQ(queries.load(), 1);
  (void)owner->Close();
}

}  // namespace
}  // namespace brindlex::nativep2p

namespace brindlex::nativep2p {
namespace {

TEST(ICEAdapterTest, AgentUsesTheNetworkAsNetworkAndProxyDialer) {
  Fixture f;
  auto agent = ice::NewAgentWithOptions(iceAgentOptions(f.network));
  ASSERT_TRUE(agent.has_value()) << agent.error().text();
  // The agent must hold this very network in both roles. The casts are needed because the two base
  // classes can lie at different addresses inside the object, so each pointer is compared as its
  // own base type.
  EXPECT_EQ((*agent)->net.get(), static_cast<net::Net*>(f.network.get()));
  EXPECT_EQ((*agent)->proxyDialer.get(), static_cast<net::ProxyDialer*>(f.network.get()));
  (*agent)->Close();

  // The agent finds a socket's interface through its hook.
  auto socket = f.Open();
  std::shared_ptr<net::PacketConn> as_agent_sees_it = socket;
  // The write comes first because the interface is only known once a token has been used; before
  // that the hook would report 0.
  ASSERT_TRUE(socket->WriteTo(Bytes("x"), f.Token(2, f.server->LocalAddr().port)).has_value());
  // The agent holds only a PacketConn, so it reaches the hook by a cast across to an otherwise
  // unrelated base. The pointer does not own the socket and is valid only while the socket lives.
  auto* hook = dynamic_cast<const ice::nativeInterfaceSocket*>(as_agent_sees_it.get());
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(hook->NativeICEInterface(), Loopback().index);
}

}  // namespace
}  // namespace brindlex::nativep2p
