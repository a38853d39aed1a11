#include "core/webrtc/dtls_transport.h"

#include <gtest/gtest.h>

#include <string>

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
  Waiter<TransportState> states;
  Waiter<std::string> received;

  void Make(std::shared_ptr<const Certificate> cert, DtlsRole role, Fingerprint remote) {
    DtlsConfig config;
    config.certificate = std::move(cert);
    config.role = role;
    config.remote_fingerprints = {std::move(remote)};
    config.logger = logger;
    config.handshake_timeout = std::chrono::seconds(5);
    dtls = DtlsTransport::Create(mux->NewEndpoint(PacketKind::kDtls), std::move(config)).value();
    dtls->OnStateChange([this](TransportState s) { states.Add(s); });
    dtls->OnReceive([this](std::span<const uint8_t> d) { received.Add(std::string(d.begin(), d.end())); });
  }
  ~End() {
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
  std::shared_ptr<const Certificate> client_cert = NewCertificate();
  std::shared_ptr<const Certificate> server_cert = NewCertificate();
  Sides sides;
  End& client = sides.client;
  End& server = sides.server;
};

std::span<const uint8_t> DtlsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST_F(DtlsTransportTest, HandshakeCarriesRecordsBothWaysAndCloseNotifyReachesThePeer) {
  client.Make(client_cert, DtlsRole::kClient, server_cert->fingerprint());
  server.Make(server_cert, DtlsRole::kServer, client_cert->fingerprint());
  ASSERT_FALSE(client.dtls->Send(DtlsBytes("too early")).ok());
  ASSERT_TRUE(server.dtls->Start().ok());
  ASSERT_TRUE(client.dtls->Start().ok());
  ASSERT_TRUE(client.states.WaitForValue(TransportState::kConnected));
  ASSERT_TRUE(server.states.WaitForValue(TransportState::kConnected));

  // Records keep their boundaries, including one close to the MTU.
  const std::string big(1100, 'x');
  for (const std::string& m : {std::string("a"), std::string("hello"), big}) {
    ASSERT_TRUE(client.dtls->Send(DtlsBytes(m)).ok());
    ASSERT_TRUE(server.dtls->Send(DtlsBytes("re:" + m)).ok());
  }
  EXPECT_EQ(server.received.WaitForCount(3), (std::vector<std::string>{"a", "hello", big}));
  EXPECT_EQ(client.received.WaitForCount(3), (std::vector<std::string>{"re:a", "re:hello", "re:" + big}));

  client.dtls->Close();
  EXPECT_TRUE(server.states.WaitForValue(TransportState::kClosed));
  EXPECT_TRUE(Is(client.dtls->Send(DtlsBytes("after")), ErrClosed()));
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
    ASSERT_TRUE(other.states.WaitForValue(TransportState::kFailed));
    for (End* e : {&client, &server}) {
      for (TransportState s : e->states.Values()) EXPECT_NE(s, TransportState::kConnected);
    }
  }
}

// The client's first flight reaches the server's mux before the server's DTLS
// exists: it is queued with a warning and the handshake still completes.
TEST_F(DtlsTransportTest, EarlyRecordsAreQueuedUntilTheEndpointExists) {
  client.Make(client_cert, DtlsRole::kClient, server_cert->fingerprint());
  ASSERT_TRUE(client.dtls->Start().ok());
  ASSERT_TRUE(server.logger->warnings.WaitForValue("mux: no endpoint for packet starting with 22, adding to queue"));
  server.Make(server_cert, DtlsRole::kServer, client_cert->fingerprint());
  ASSERT_TRUE(server.dtls->Start().ok());
  EXPECT_TRUE(server.states.WaitForValue(TransportState::kConnected));
  EXPECT_TRUE(client.states.WaitForValue(TransportState::kConnected));
}

TEST_F(DtlsTransportTest, SilentPeerTimesOutWithRetransmissions) {
  client.Make(client_cert, DtlsRole::kClient, server_cert->fingerprint());
  server.udp->OnReceive(nullptr);
  size_t seen = 0;
  std::mutex mu;
  server.udp->OnReceive([&](std::span<const uint8_t>) {
    std::lock_guard lock(mu);
    ++seen;
  });
  ASSERT_TRUE(client.dtls->Start().ok());
  ASSERT_TRUE(client.states.WaitForValue(TransportState::kFailed, std::chrono::seconds(15)));
  EXPECT_EQ(client.dtls->failure().text(), "dtls: handshake timed out");
  std::lock_guard lock(mu);
  EXPECT_GE(seen, 2u);  // the first flight and at least one retransmission
}

}  // namespace
}  // namespace brindlex::webrtc
