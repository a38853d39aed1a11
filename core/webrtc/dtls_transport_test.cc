/*
 * Exercises the DTLS transport over real loopback UDP, with the mux between socket and DTLS as a
 * full stack would have it. Most tests join two such ends and wait on recorded states and received
 * records instead of sleeping; one test faces the transport with a plain OpenSSL client, so that
 * certificates can be withheld. Callbacks must be registered before Start, which is why Make does
 * both creation and registration and leaves starting to the test.
 */
#include "core/webrtc/dtls_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/net/udp_socket.h"
#include "core/webrtc/mux.h"
#include "core/webrtc/testing/udp_pair.h"
#include "core/webrtc/testing/waiter.h"

namespace brindlex::webrtc {
namespace {

using testing::Waiter;

class RecordingLogger final : public LeveledLogger {
 public:
  void Trace(std::string_view) override {}
  void Debug(std::string_view) override {}
  void Info(std::string_view) override {}
  // Warnings and errors share one list, so a test can wait for a message without knowing its
  // level.
  void Warn(std::string_view m) override { warnings.Add(std::string(m)); }
  void Error(std::string_view m) override { warnings.Add(std::string(m)); }
  Waiter<std::string> warnings;
};

std::shared_ptr<const Certificate> NewCertificate() { return Certificate::Generate().value(); }

// One side: its UDP end, the mux over it, and DTLS on the mux's DTLS endpoint.
struct End {
  std::shared_ptr<testing::UdpTransport> udp;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<Mux> mux;
  std::shared_ptr<DtlsTransport> dtls;
  // Filled from the transport's threads, which is why the tests wait on these instead of reading
  // them straight after a call.
  Waiter<TransportState> states;
  Waiter<std::string> received;

  // The mux must exist already. The callbacks capture this, so the End must stay where it is from
  // here on.
  void Make(std::shared_ptr<const Certificate> cert, DtlsRole role, Fingerprint remote) {
    DtlsConfig config;
    config.certificate = std::move(cert);
    config.role = role;
    config.remote_fingerprints = {std::move(remote)};
    config.logger = logger;
    // Short enough for a test to wait out, and long enough to leave room for retransmissions.
    config.handshake_timeout = std::chrono::seconds(5);
    dtls = DtlsTransport::Create(mux->NewEndpoint(PacketKind::kDtls), std::move(config)).value();
    dtls->OnStateChange([this](TransportState s) { states.Add(s); });
    dtls->OnReceive([this](std::span<const uint8_t> d) { received.Add(std::string(d.begin(), d.end())); });
  }
  ~End() {
    // A test that stops early may not have made DTLS yet. Both closes run while the members still
    // exist, because the callbacks write to states and received.
    if (dtls) dtls->Close();
    udp->Close();  // no thread of the pair holds a layer after this
  }
};

// Two ends joined over loopback UDP, each with its mux running.
struct Sides {
  Sides() {
    auto [a, b] = testing::MakeUdpPair();
    client.udp = a;
    server.udp = b;
    // Each mux is put over its UDP end before that end is started, so the first datagram already
    // has somewhere to go.
    client.mux = Mux::Create(a, client.logger);
    server.mux = Mux::Create(b, server.logger);
    a->Start();
    b->Start();
  }
  End client;
  End server;
};

class DtlsTransportTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture for each test, so certificates and sockets are not shared
  // between tests.
  std::shared_ptr<const Certificate> client_cert = NewCertificate();
  std::shared_ptr<const Certificate> server_cert = NewCertificate();
  Sides sides;
  End& client = sides.client;
  End& server = sides.server;
};

// Only a view of the string. A temporary argument lives until the end of the calling expression,
// which is long enough for a Send that finishes with the bytes before it returns.
std::span<const uint8_t> DtlsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST_F(DtlsTransportTest, HandshakeCarriesRecordsBothWaysAndCloseNotifyReachesThePeer) {
  client.Make(client_cert, DtlsRole::kClient, server_cert->fingerprint());
  server.Make(server_cert, DtlsRole::kServer, client_cert->fingerprint());
  // A send before the handshake is refused, not held back for later; the exact comparison of
  // received records below would show it otherwise.
  ASSERT_FALSE(client.dtls->Send(DtlsBytes("too early")).ok());
  // The server starts first, so that the client's first flight meets a transport that is already
  // connecting.
  ASSERT_TRUE(server.dtls->Start().ok());
  ASSERT_TRUE(client.dtls->Start().ok());
  ASSERT_TRUE(client.states.WaitForValue(TransportState::kConnected));
  ASSERT_TRUE(server.states.WaitForValue(TransportState::kConnected));

  // Records keep their boundaries, including one close to the MTU.
  const std::string big(1100, 'x');
  // The sizes run from one byte to 1100, and the comparison below would fail if two records were
  // joined or one was split.
  for (const std::string& m : {std::string("a"), std::string("hello"), big}) {
    ASSERT_TRUE(client.dtls->Send(DtlsBytes(m)).ok());
    ASSERT_TRUE(server.dtls->Send(DtlsBytes("re:" + m)).ok());
  }
  EXPECT_EQ(server.received.WaitForCount(3), (std::vector<std::string>{"a", "hello", big}));
  EXPECT_EQ(client.received.WaitForCount(3), (std::vector<std::string>{"re:a", "re:hello", "re:" + big}));

  client.dtls->Close();
  // The server did not close itself: its read loop met the client's close_notify and entered
  // kClosed.
  EXPECT_TRUE(server.states.WaitForValue(TransportState::kClosed));
  EXPECT_TRUE(Is(client.dtls->Send(DtlsBytes("after")), ErrClosed()));
}

// Datagrams that only look like records (a bare type byte, a header whose
// length runs past the datagram, a well-formed header over bytes that fail
// authentication, an oversized one) are dropped one by one: each real
// record around them arrives whole and in order, and the link stays up.
TEST_F(DtlsTransportTest, ForgedRecordsBetweenRealOnesAreDroppedAndLeaveNothingBehind) {
  client.Make(client_cert, DtlsRole::kClient, server_cert->fingerprint());
  server.Make(server_cert, DtlsRole::kServer, client_cert->fingerprint());
  ASSERT_TRUE(server.dtls->Start().ok());
  ASSERT_TRUE(client.dtls->Start().ok());
  ASSERT_TRUE(server.states.WaitForValue(TransportState::kConnected));
  ASSERT_TRUE(client.states.WaitForValue(TransportState::kConnected));

  // Application data, DTLS 1.2, epoch 1, a sequence number far ahead.
  const auto header = [](uint16_t length) {
    // Thirteen bytes: type, version, two of epoch, six of sequence number and two of length. The
    // sequence bytes make 0x4000, or 16384, well past what the real records use, so the replay
    // window does not discard the forgery before authentication is tried.
    return std::vector<uint8_t>{23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0x40, 0, static_cast<uint8_t>(length >> 8),
                                static_cast<uint8_t>(length)};
  };
  std::vector<std::vector<uint8_t>> forged;
  forged.push_back({23});
  // Claims 16000 bytes with only 30 behind the header.
  forged.push_back(header(16000));
  forged.back().resize(forged.back().size() + 30, 0xab);
  // The length is true here, so authentication is what has to refuse it.
  forged.push_back(header(48));
  forged.back().resize(forged.back().size() + 48, 0xcd);
  forged.push_back(header(9000));
  forged.back().resize(forged.back().size() + 9000, 0xef);
  std::vector<std::string> sent;
  for (size_t i = 0; i < forged.size(); ++i) {
    // Real records grow by 300 bytes a round, to 908 at the last, still below the default MTU of
    // 1200. Differing sizes would expose bytes carried over from a neighbour.
    sent.push_back("record " + std::to_string(i) + std::string(i * 300, 'r'));
    ASSERT_TRUE(client.dtls->Send(DtlsBytes(sent.back())).ok());
    // Sent on the UDP end directly, past DTLS, so it comes from the same socket as the real
    // records.
    ASSERT_TRUE(client.udp->Send(forged[i]).ok());
  }
  sent.push_back("after");
  ASSERT_TRUE(client.dtls->Send(DtlsBytes(sent.back())).ok());
  EXPECT_EQ(server.received.WaitForCount(sent.size()), sent);
  EXPECT_EQ(server.dtls->State(), TransportState::kConnected);
  // The opposite direction is tried as well, since a server damaged by the forgeries might still
  // read but no longer write.
  ASSERT_TRUE(server.dtls->Send(DtlsBytes("back")).ok());
  EXPECT_EQ(client.received.WaitForCount(1), std::vector<std::string>{"back"});
}

// Either side holding a fingerprint that is not its peer's refuses it; the
// other side never reaches connected either.
TEST_F(DtlsTransportTest, FingerprintMismatchFailsTheHandshake) {
  struct Case {
    const char* name;
    bool client_expects_wrong;
  };
  for (const Case& c : {Case{"client checks server", true}, Case{"server checks client", false}}) {
    SCOPED_TRACE(c.name);
    // Failed is a final state, so each case needs new transports. The two references below hide
    // the fixture's own.
    Sides fresh;
    End& client = fresh.client;
    End& server = fresh.server;
    auto stranger = NewCertificate();
    client.Make(client_cert, DtlsRole::kClient, c.client_expects_wrong ? stranger->fingerprint() : server_cert->fingerprint());
    server.Make(server_cert, DtlsRole::kServer, c.client_expects_wrong ? client_cert->fingerprint() : stranger->fingerprint());
    ASSERT_TRUE(server.dtls->Start().ok());
    ASSERT_TRUE(client.dtls->Start().ok());
    End& checker = c.client_expects_wrong ? client : server;
    End& other = c.client_expects_wrong ? server : client;
    ASSERT_TRUE(checker.states.WaitForValue(TransportState::kFailed));
    EXPECT_EQ(checker.dtls->failure().text(), kFingerprintMismatch);
    // The other side learns of the refusal from the alert that the checker flushes after its
    // failed handshake step.
    ASSERT_TRUE(other.states.WaitForValue(TransportState::kFailed));
    for (End* e : {&client, &server}) {
      // The whole recorded history is searched, so a brief connected state before the failure
      // would be caught too.
      for (TransportState s : e->states.Values()) EXPECT_NE(s, TransportState::kConnected);
    }
  }
}

// The client's first flight reaches the server's mux before the server's DTLS
// exists: it is queued with a warning and the handshake still completes.
TEST_F(DtlsTransportTest, EarlyRecordsAreQueuedUntilTheEndpointExists) {
  client.Make(client_cert, DtlsRole::kClient, server_cert->fingerprint());
  ASSERT_TRUE(client.dtls->Start().ok());
  // 22 is the record type of a handshake message. Waiting for the warning proves that the flight
  // arrived before the server's DTLS was made.
  ASSERT_TRUE(server.logger->warnings.WaitForValue("mux: no endpoint for packet starting with 22, adding to queue"));
  server.Make(server_cert, DtlsRole::kServer, client_cert->fingerprint());
  ASSERT_TRUE(server.dtls->Start().ok());
  EXPECT_TRUE(server.states.WaitForValue(TransportState::kConnected));
  EXPECT_TRUE(client.states.WaitForValue(TransportState::kConnected));
}

// An OpenSSL DTLS client of the test's own on a loopback UDP socket, with
// or without a certificate, facing a server transport of the stack.
class RawDtlsClient {
 public:
  RawDtlsClient() {
    // Non-blocking, so that SSL_connect returns when it wants input and the loop in Handshake can
    // keep to its time limit.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&sin), len);
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
  }
  ~RawDtlsClient() {
    // SSL_free releases the BIO as well. The BIO was made with BIO_NOCLOSE, so the descriptor is
    // left for the close below and is closed once.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  net::Addr addr() const { return net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), port_); }

  // Runs the handshake towards the server's address (bounded); true when
  // it completed.
  bool Handshake(const net::Addr& server, const Certificate* identity) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server.port);
    // Connecting a UDP socket fixes the destination and filters out datagrams from other senders.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    ctx_ = SSL_CTX_new(DTLS_client_method());
    // This client accepts whatever the server presents, so a refusal can come only from the
    // server's side.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (identity != nullptr) {
      SSL_CTX_use_certificate(ctx_, identity->x509());
      SSL_CTX_use_PrivateKey(ctx_, identity->key());
    }
    ssl_ = SSL_new(ctx_);
    BIO* bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
    // Tells the BIO that the socket is connected, so it sends without naming an address each time.
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &to);
    SSL_set_bio(ssl_, bio, bio);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Bounded by rounds as well as by time, so a peer that keeps answering without progress cannot
    // hold the test.
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < until; ++i) {
      const int rc = SSL_connect(ssl_);
      if (rc == 1) return true;
      const int err = SSL_get_error(ssl_, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
      pollfd p{fd_, POLLIN, 0};
      // After 50 ms of silence OpenSSL gets a chance to resend; the call does nothing while its
      // own timer is still running.
      if (::poll(&p, 1, 50) == 0) DTLSv1_handle_timeout(ssl_);
    }
    return false;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The server refuses a client without a certificate and one whose
// certificate differs from the expected fingerprint in its last byte only.
TEST(DtlsTransportForgedClientTest, ServerRefusesClientsWithoutTheExpectedCertificate) {
  auto server_cert = NewCertificate();
  auto client_cert = NewCertificate();
  Fingerprint last_byte_off = client_cert->fingerprint();
  char& last = last_byte_off.value.back();
  // The new character differs whatever was there: '0' becomes '1', and anything else becomes '0'.
  last = last == '0' ? '1' : '0';
  struct Case {
    const char* name;
    const Certificate* identity;
    Fingerprint expected;
    bool connects;
  };
  // The last row is the control: the same client with the right certificate must get through,
  // which shows that the refusals come from the certificate check and not from the setup.
  const Case cases[] = {
      {"no certificate", nullptr, client_cert->fingerprint(), false},
      {"fingerprint differs in its last byte", client_cert.get(), last_byte_off, false},
      {"the expected certificate", client_cert.get(), client_cert->fingerprint(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawDtlsClient client;
    const net::Addr loopback = net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0);
    // Each side needs the other's address. The client has bound its port by now, so the server's
    // socket can be connected to it and then asked for its own.
    auto sock = net::DialUDP("udp4", loopback, client.addr()).value();
    const net::Addr server_addr = sock->LocalAddr();
    End server;
    server.udp = std::make_shared<testing::UdpTransport>(sock);
    server.mux = Mux::Create(server.udp, server.logger);
    server.udp->Start();
    server.Make(server_cert, DtlsRole::kServer, c.expected);
    ASSERT_TRUE(server.dtls->Start().ok());
    const bool completed = client.Handshake(server_addr, c.identity);
    if (c.connects) {
      EXPECT_TRUE(completed);
      EXPECT_TRUE(server.states.WaitForValue(TransportState::kConnected));
      continue;
    }
    // A DTLS 1.2 client finishes only after the server's last flight, which a server that refused
    // the certificate does not send.
    EXPECT_FALSE(completed) << "the client finished its handshake";
    ASSERT_TRUE(server.states.WaitForValue(TransportState::kFailed));
    for (TransportState s : server.states.Values()) EXPECT_NE(s, TransportState::kConnected);
    // With no certificate the fingerprint callback does not run, so the failure text is OpenSSL's
    // own and is left unchecked.
    if (c.identity != nullptr) {
      EXPECT_EQ(server.dtls->failure().text(), kFingerprintMismatch);
    }
  }
}

TEST_F(DtlsTransportTest, SilentPeerTimesOutWithRetransmissions) {
  client.Make(client_cert, DtlsRole::kClient, server_cert->fingerprint());
  // Takes the server's mux off its UDP end; the callback set next counts datagrams and answers
  // none.
  server.udp->OnReceive(nullptr);
  size_t seen = 0;
  std::mutex mu;
  server.udp->OnReceive([&](std::span<const uint8_t>) {
    std::lock_guard lock(mu);
    ++seen;
  });
  ASSERT_TRUE(client.dtls->Start().ok());
  // The wait of 15 seconds outlasts the 5 second handshake timeout that Make sets. DTLS first
  // retransmits after about a second, so several resends fit in between.
  ASSERT_TRUE(client.states.WaitForValue(TransportState::kFailed, std::chrono::seconds(15)));
  EXPECT_EQ(client.dtls->failure().text(), "dtls: handshake timed out");
  // The counter is written by the receiving callback on another thread, so it is read under the
  // same mutex.
  std::lock_guard lock(mu);
  EXPECT_GE(seen, 2u);  // the first flight and at least one retransmission
}

}  // namespace
}  // namespace brindlex::webrtc
