/*
 * Exercises the TURN client from allocation to close against a coturn server, against bare
 * loopback sockets answered by a thread of the test, and against a scripted server that challenges
 * once and then leaves its answers to a callback. A client gets its socket, starts reading with
 * Listen, and only then allocates; traffic goes through the relayed socket that Allocate returns.
 * The relayed socket is normally closed before the client, because its closing refresh still needs
 * the server socket. Work the client does in the background, such as refreshes and channel
 * binding, returns no error to the test, so captured log lines serve as evidence for it.
 */
#include "core/stun/turn_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/net/errors.h"
#include "core/net/tcp_socket.h"
#include "core/net/tls_client.h"
#include "core/net/udp_socket.h"
#include "core/stun/attributes.h"
#include "core/stun/channel_data.h"
#include "core/stun/integrity.h"
#include "core/stun/packet_adapters.h"
#include "core/stun/relay_conn.h"
#include "core/stun/testing/coturn.h"

namespace brindlex::stun {
namespace {

using namespace std::chrono_literals;

const net::IPAddr kTurnLoopback = net::IPAddr::V4(127, 0, 0, 1);

// Counts what the client writes to the server, by kind.
class CountingConn final : public net::PacketConn {
 public:
  explicit CountingConn(std::shared_ptr<net::PacketConn> inner) : inner_(std::move(inner)) {}
  Result<net::Datagram> ReadFrom(std::span<uint8_t> buf) override { return inner_->ReadFrom(buf); }
  Result<size_t> WriteTo(std::span<const uint8_t> data, const net::Addr& to) override {
    // ChannelData is not a STUN message, so it is recognised before any decoding is tried.
    // Requests match neither branch and pass uncounted.
    if (IsChannelData(data)) {
      ++channel_data;
    } else if (auto m = Message::Decode(data); m && m->type() == MessageType{Method::kSend, Class::kIndication}) {
      ++send_indications;
    }
    // Counting happens before the write and whatever its result, so a datagram that is sent again
    // counts again.
    return inner_->WriteTo(data, to);
  }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(net::Deadline d) override { return inner_->SetDeadline(d); }
  Error SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }

  // Atomic, so the test can read the counters while threads of the client may still be writing.
  std::atomic<int> channel_data{0};
  std::atomic<int> send_indications{0};

 private:
  std::shared_ptr<net::PacketConn> inner_;
};

// The parameter of the suite. It decides the socket to the server, the server port and whether
// coturn is started with TLS.
enum class TurnTransport { kUDP, kTCP, kTLS, kDTLS };

// The names become suffixes of the test names, for which gtest wants non-empty, unique strings
// without punctuation. The "?" for a value outside the enum would not qualify, so a new transport
// needs a case here.
std::string TransportName(TurnTransport t) {
  switch (t) {
    case TurnTransport::kUDP: return "UDP";
    case TurnTransport::kTCP: return "TCP";
    case TurnTransport::kTLS: return "TLS";
    case TurnTransport::kDTLS: return "DTLS";
  }
  return "?";
}

// The packet socket to the server over the transport, and whether it is a
// stream.
Result<std::pair<std::shared_ptr<net::PacketConn>, bool>> DialServer(TurnTransport t, const testing::Coturn& coturn) {
  // With TLS the 5 s cover the TCP connection and the handshake together, as both steps take the
  // same ctx.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  net::TLSConfig tls{"turn.test", coturn.ca_pem(), false};
  switch (t) {
    case TurnTransport::kUDP: {
      // The socket stays unconnected: the destination comes with each WriteTo.
      auto sock = net::ListenUDP("udp4", std::nullopt);
      if (!sock) return Fail(sock.error());
      return std::pair{std::shared_ptr<net::PacketConn>(*sock), false};
    }
    case TurnTransport::kTCP:
    case TurnTransport::kTLS: {
      // The standard TURN ports, 3478 for plain transports and 5349 for TLS and DTLS. The
      // parameterised test makes the same choice again for the client's server address, and the
      // two must agree.
      const uint16_t port = t == TurnTransport::kTCP ? 3478 : 5349;
      auto tcp = net::DialTCP(ctx, "tcp4", std::nullopt, net::Addr::TCP(kTurnLoopback, port));
      if (!tcp) return Fail(tcp.error());
      std::shared_ptr<net::Conn> stream = *tcp;
      if (t == TurnTransport::kTLS) {
        auto conn = net::TLSClient(ctx, stream, tls);
        if (!conn) return Fail(conn.error());
        // From here stream is the TLS connection on top of the TCP one, so the wrapping below
        // serves both cases.
        stream = *conn;
      }
      // A byte stream has no message boundaries, which the adapter has to restore for the client.
      // The true ends up in the client's reliable setting: the stream does the retransmitting, so
      // requests are written once.
      return std::pair{std::shared_ptr<net::PacketConn>(std::make_shared<StreamPacketConn>(stream)), true};
    }
    case TurnTransport::kDTLS: {
      // DTLS runs over a UDP socket tied to one remote address, and the adapter turns the
      // resulting connection back into a packet socket. The false keeps retransmission on, since
      // DTLS does not resend lost application data.
      auto udp = net::DialUDP("udp4", std::nullopt, net::Addr::UDP(kTurnLoopback, 5349));
      if (!udp) return Fail(udp.error());
      auto conn = net::DTLSClient(ctx, *udp, tls);
      if (!conn) return Fail(conn.error());
      return std::pair{std::shared_ptr<net::PacketConn>(std::make_shared<DatagramPacketConn>(*conn)), false};
    }
  }
  // Every case above returns, so only a value outside the enum gets here.
  return Fail(NewError("unknown transport"));
}

class TURNClientTest : public ::testing::TestWithParam<TurnTransport> {
 protected:
  // Where the network cannot be isolated the tests are skipped, not failed; a skip in SetUp keeps
  // the test body from running.
  void SetUp() override {
    if (Error err = testing::IsolateNetwork()) GTEST_SKIP() << err.text();
  }

  // Returns a client that is already listening, so the caller can go straight to Allocate. The
  // flag reliable must match conn: true only over a stream, where requests are not repeated. The
  // password is a parameter so that a test can offer a wrong one.
  std::shared_ptr<TURNClient> NewClient(std::shared_ptr<net::PacketConn> conn, bool reliable, uint16_t port,
                                        std::string password = "p") {
    TURNClientConfig config;
    config.conn = std::move(conn);
    config.server_addr = net::Addr::UDP(kTurnLoopback, port);
    config.username = "u";
    config.password = std::move(password);
    config.reliable = reliable;
    config.rto = 100ms;
    config.logger_factory = logs_;
    auto client = TURNClient::New(std::move(config));
    EXPECT_TRUE(client);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE on a returned Error means
    // that the call succeeded. A Result is the other way round: true means that it holds a value.
    EXPECT_FALSE((*client)->Listen());
    return *client;
  }

  // Shared with the clients through their configuration, so that a test can search the lines they
  // logged, by scope, level and text.
  std::shared_ptr<net::CapturingLoggerFactory> logs_ = std::make_shared<net::CapturingLoggerFactory>();
};

// A UDP peer that sends every datagram back to its sender.
class EchoPeer {
 public:
  // Port 0 lets the system pick a free port, which addr() then reports. The socket is bound before
  // the constructor returns, so a datagram sent right away waits in its buffer even if the thread
  // has not run yet.
  EchoPeer() {
    sock_ = *net::ListenUDP("udp4", net::Addr::UDP(kTurnLoopback, 0));
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(2048);
      for (;;) {
        auto got = sock_->ReadFrom(buf);
        if (!got) return;
        (void)sock_->WriteTo(std::span(buf.data(), got->size), got->from);
      }
    });
  }
  // The thread blocks in ReadFrom without a deadline. Closing the socket makes that read fail and
  // the thread return, so the close has to come before the join, which would otherwise wait
  // forever.
  ~EchoPeer() {
    (void)sock_->Close();
    thread_.join();
  }
  net::Addr addr() const { return sock_->LocalAddr(); }

 private:
  std::shared_ptr<net::UDPSocket> sock_;
  std::thread thread_;
};

// Sends numbered datagrams through the relay to the echo peer and expects
// each back from the peer (a lost one is sent again, at most twice).
void Exchange(RelayConn& relay, const net::Addr& peer, int count) {
  std::vector<uint8_t> buf(256);
  for (int i = 0; i < count; ++i) {
    const std::string payload = "datagram " + std::to_string(i);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    bool echoed = false;
    for (int attempt = 0; attempt < 3 && !echoed; ++attempt) {
      auto sent = relay.WriteTo(bytes, peer);
      // ASSERT macros need a function returning void and leave only that function, so after a
      // failure here the calling test carries on with its next line.
      ASSERT_TRUE(sent) << sent.error().text();
      (void)relay.SetReadDeadline(net::DeadlineIn(1s));
      // A resend can leave a late echo behind: if datagram 4 was sent twice and both echoes
      // arrive, the second one turns up while datagram 5 is awaited and is skipped as not
      // matching. The deadline is set once per attempt, so these reads together wait at most 1 s.
      for (int reads = 0; reads < 8; ++reads) {
        auto got = relay.ReadFrom(buf);
        if (!got) break;
        if (std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size)) == payload) {
          EXPECT_EQ(got->from, peer);
          echoed = true;
          break;
        }
      }
    }
    ASSERT_TRUE(echoed) << "datagram " << i;
  }
}

// Sends enough traffic to see both ways of reaching a peer: Send indications until the channel is
// bound, ChannelData from then on. It runs once for each transport.
TEST_P(TURNClientTest, ThousandDatagramsByIndicationThenChannel) {
  testing::Coturn coturn;
  ASSERT_FALSE(coturn.Start({.tls = GetParam() == TurnTransport::kTLS || GetParam() == TurnTransport::kDTLS, .extra = {}}));
  auto dialled = DialServer(GetParam(), coturn);
  ASSERT_TRUE(dialled) << dialled.error().text();
  // The counter sits above the transport adapter, so it sees whole TURN messages before any stream
  // framing or encryption.
  auto counting = std::make_shared<CountingConn>(dialled->first);
  const uint16_t port = GetParam() == TurnTransport::kTLS || GetParam() == TurnTransport::kDTLS ? 5349 : 3478;
  auto client = NewClient(counting, dialled->second, port);
  auto relay = client->Allocate();
  ASSERT_TRUE(relay) << relay.error().text();
  EXPECT_EQ((*relay)->LocalAddr().ip, kTurnLoopback);
  EXPECT_NE((*relay)->LocalAddr().port, 0);

  EchoPeer peer;
  Exchange(**relay, peer.addr(), 1000);
  EXPECT_GT(counting->send_indications.load(), 0);
  EXPECT_GT(counting->channel_data.load(), 0);
  // The channel is bound by now (how soon depends on the machine's load);
  // from here every datagram takes it.
  const auto indications = counting->send_indications.load();
  const auto channel_data = counting->channel_data.load();
  Exchange(**relay, peer.addr(), 100);
  EXPECT_EQ(counting->send_indications.load(), indications);
  // At least 100 and not exactly 100, because Exchange repeats a lost datagram: one loss makes it
  // 101.
  EXPECT_GE(counting->channel_data.load() - channel_data, 100);

  EXPECT_FALSE((*relay)->Close());
  EXPECT_FALSE(client->Close());
  // A refresh or a channel binding that failed in the background would not have failed the
  // exchanges above for certain, but it would have left a warning.
  for (const auto& line : logs_->Lines()) EXPECT_NE(line.level, net::LogLevel::kWarn) << line.text;
}

INSTANTIATE_TEST_SUITE_P(Transports, TURNClientTest,
                         ::testing::Values(TurnTransport::kUDP, TurnTransport::kTCP, TurnTransport::kTLS, TurnTransport::kDTLS),
                         [](const auto& info) { return TransportName(info.param); });

using TURNClientFaultTest = TURNClientTest;

// The alias gives these tests a suite name of their own, so they run once and not once per
// transport. They have no parameter, so GetParam must not be called in them. Here the client meets
// 401 first as the challenge that brings realm and nonce, then as the refusal of its credentials;
// the error returned must still carry that code.
TEST_F(TURNClientFaultTest, WrongPasswordIsATURNErrorResponse) {
  testing::Coturn coturn;
  ASSERT_FALSE(coturn.Start());
  auto client = NewClient(*net::ListenUDP("udp4", std::nullopt), false, 3478, "wrong");
  auto relay = client->Allocate();
  ASSERT_FALSE(relay);
  EXPECT_TRUE(Is(relay.error(), net::ErrTURN())) << relay.error().text();
  const auto* response = As<net::TURNErrorResponse>(relay.error());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->code(), 401);
}

TEST_F(TURNClientFaultTest, BlackHoleEndsAfterTheAttemptCap) {
  // Bound but not read until Allocate has failed: the requests wait in its receive buffer and are
  // counted afterwards. A closed port would not do, as the system may answer it with an ICMP error
  // in place of silence.
  auto hole = *net::ListenUDP("udp4", net::Addr::UDP(kTurnLoopback, 0));
  auto sock = *net::ListenUDP("udp4", std::nullopt);
  TURNClientConfig config;
  config.conn = sock;
  config.server_addr = hole->LocalAddr();
  config.rto = 50ms;
  config.max_attempts = 3;
  auto client = *TURNClient::New(config);
  ASSERT_FALSE(client->Listen());
  const auto start = std::chrono::steady_clock::now();
  auto relay = client->Allocate();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(relay);
  EXPECT_TRUE(Is(relay.error(), ErrTimeout())) << relay.error().text();
  // 50 + 100 + 200 ms of waiting, and no more attempts than the cap.
  EXPECT_GE(elapsed, 350ms);
  // The upper bound is loose, for slow hosts. A fourth attempt would end after 50 + 100 + 200 +
  // 400 = 750 ms, still far below 3 s, so it is the datagram count further down that proves the
  // cap.
  EXPECT_LT(elapsed, 3s);
  std::vector<uint8_t> buf(1500);
  (void)hole->SetReadDeadline(net::DeadlineIn(100ms));
  std::set<std::vector<uint8_t>> requests;
  int datagrams = 0;
  // Reads up to ten and not just the expected three, so that surplus attempts would show. The read
  // deadline ends the loop once the buffer is empty.
  for (; datagrams < 10; ++datagrams) {
    auto got = hole->ReadFrom(buf);
    if (!got) break;
    requests.insert(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size)));
  }
  EXPECT_EQ(datagrams, 3);
  EXPECT_EQ(requests.size(), 1u) << "a retransmission repeats the same bytes and transaction id";
  EXPECT_FALSE(client->Close());
}

// Relayed data and answers are taken from the server's address only.
TEST_F(TURNClientFaultTest, DatagramsFromOthersThanTheServerAreDropped) {
  auto server = *net::ListenUDP("udp4", net::Addr::UDP(kTurnLoopback, 0));
  auto stranger = *net::ListenUDP("udp4", net::Addr::UDP(kTurnLoopback, 0));
  auto sock = *net::ListenUDP("udp4", net::Addr::UDP(kTurnLoopback, 0));
  // An address from a block reserved for documentation. It appears only inside the indications;
  // nothing is sent to it.
  const net::Addr peer = net::Addr::UDP(net::IPAddr::V4(192, 0, 2, 7), 7000);
  // The thread answers the first Allocate with success and no 401 challenge. The client therefore
  // never gets a realm or nonce, and an answer without MESSAGE-INTEGRITY is enough here.
  std::thread fake([&] {
    std::vector<uint8_t> buf(1500);
    (void)server->SetReadDeadline(net::DeadlineIn(5s));
    auto got = server->ReadFrom(buf);
    if (!got) return;
    auto request = Message::Decode(std::span(buf.data(), got->size));
    // The answer has to repeat the request's transaction id, since that is how the client finds
    // the request it belongs to.
    Message answer({Method::kAllocate, Class::kSuccessResponse}, request->transaction_id());
    AddXorAddress(answer, kAttrXorRelayedAddress, {{127, 0, 0, 1}, 50000});
    AddU32(answer, kAttrLifetime, 600);
    // A forged copy first, from another address.
    (void)stranger->WriteTo(answer.bytes(), got->from);
    std::this_thread::sleep_for(100ms);
    (void)server->WriteTo(answer.bytes(), got->from);
  });
  TURNClientConfig config;
  config.conn = sock;
  config.server_addr = server->LocalAddr();
  // One attempt with one wait of 1 s: the thread reads a single request, and the wait leaves ample
  // room for its pause of 100 ms before the answer.
  config.rto = 1s;
  config.max_attempts = 1;
  auto client = *TURNClient::New(config);
  ASSERT_FALSE(client->Listen());
  auto relay = client->Allocate();
  // Joined ahead of the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  fake.join();
  ASSERT_TRUE(relay) << relay.error().text();

  // Indications get no response and match no pending request, so any transaction id will do. No
  // permission was requested for this peer either, and the client is still expected to deliver the
  // data.
  Message data({Method::kData, Class::kIndication}, TransactionId{9});
  AddXorAddress(data, kAttrXorPeerAddress, FromNetAddr(peer));
  data.Add(kAttrData, std::string_view("hello"));
  (void)stranger->WriteTo(data.bytes(), sock->LocalAddr());
  std::vector<uint8_t> buf(64);
  (void)(*relay)->SetReadDeadline(net::DeadlineIn(300ms));
  // The read is expected to run into its 300 ms deadline. The same bytes sent from the server's
  // socket are then delivered, so the source address alone makes the difference.
  EXPECT_FALSE((*relay)->ReadFrom(buf)) << "data from a stranger was delivered";
  (void)server->WriteTo(data.bytes(), sock->LocalAddr());
  (void)(*relay)->SetReadDeadline(net::DeadlineIn(2s));
  auto got = (*relay)->ReadFrom(buf);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->from, peer);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), "hello");
  (void)client->Close();  // the relay's final refresh then fails at once
  (void)(*relay)->Close();
}

// A message from the server whose FINGERPRINT does not match is dropped; one
// without FINGERPRINT, or with a matching one, is taken.
TEST_F(TURNClientFaultTest, MessagesWithAWrongFingerprintAreDropped) {
  auto server = *net::ListenUDP("udp4", net::Addr::UDP(kTurnLoopback, 0));
  auto sock = *net::ListenUDP("udp4", net::Addr::UDP(kTurnLoopback, 0));
  const net::Addr peer = net::Addr::UDP(net::IPAddr::V4(192, 0, 2, 7), 7000);
  std::thread fake([&] {
    std::vector<uint8_t> buf(1500);
    (void)server->SetReadDeadline(net::DeadlineIn(5s));
    auto got = server->ReadFrom(buf);
    if (!got) return;
    auto request = Message::Decode(std::span(buf.data(), got->size));
    Message answer({Method::kAllocate, Class::kSuccessResponse}, request->transaction_id());
    AddXorAddress(answer, kAttrXorRelayedAddress, {{127, 0, 0, 1}, 50000});
    AddU32(answer, kAttrLifetime, 600);
    AddFingerprint(answer);
    std::vector<uint8_t> forged = answer.bytes();
    // FINGERPRINT is the last attribute, so the last byte belongs to its checksum. Flipping one
    // bit there leaves the rest of the message intact, and only the checksum comparison can reject
    // it.
    forged.back() ^= 1;
    (void)server->WriteTo(forged, got->from);
    std::this_thread::sleep_for(100ms);
    (void)server->WriteTo(answer.bytes(), got->from);
  });
  TURNClientConfig config;
  config.conn = sock;
  config.server_addr = server->LocalAddr();
  config.rto = 1s;
  config.max_attempts = 1;
  auto client = *TURNClient::New(config);
  ASSERT_FALSE(client->Listen());
  auto relay = client->Allocate();
  fake.join();
  ASSERT_TRUE(relay) << relay.error().text();

  // Builds one Data indication. The flag broken is only meaningful together with fingerprint:
  // without that attribute the last byte of "plain" would be padding (5 bytes filled up to 8), and
  // flipping it would test nothing.
  auto indication = [&](std::string_view text, bool fingerprint, bool broken) {
    Message data({Method::kData, Class::kIndication}, TransactionId{9});
    AddXorAddress(data, kAttrXorPeerAddress, FromNetAddr(peer));
    data.Add(kAttrData, text);
    if (fingerprint) AddFingerprint(data);
    std::vector<uint8_t> bytes = data.bytes();
    if (broken) bytes.back() ^= 1;
    return bytes;
  };
  (void)server->WriteTo(indication("forged", true, true), sock->LocalAddr());
  (void)server->WriteTo(indication("plain", false, false), sock->LocalAddr());
  (void)server->WriteTo(indication("signed", true, false), sock->LocalAddr());
  std::vector<std::string> got;
  std::vector<uint8_t> buf(64);
  (void)(*relay)->SetReadDeadline(net::DeadlineIn(2s));
  for (int i = 0; i < 2; ++i) {
    auto n = (*relay)->ReadFrom(buf);
    ASSERT_TRUE(n) << n.error().text();
    got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n->size));
  }
  // "forged" was sent first, so had it been taken it would be the first of the two texts read and
  // the comparison would fail.
  EXPECT_EQ(got, (std::vector<std::string>{"plain", "signed"}));
  (void)client->Close();
  (void)(*relay)->Close();
}

// Short server lifetimes and a nonce that goes stale every second: the
// allocation, its permission and its channel are refreshed in time (with
// 438 retries), so data keeps flowing well past every lifetime.
TEST_F(TURNClientFaultTest, RefreshesKeepTheAllocationAlive) {
  testing::Coturn coturn;
  // The server caps the allocation at 4 s although the client asks for 600 s, so the client,
  // refreshing at half of the grant, has to do so about every 2 s. The permission (3 s) is
  // refreshed every 1 s and the channel (4 s) every 1.5 s, which leaves room for a retry after a
  // stale nonce.
  ASSERT_FALSE(coturn.Start({.extra = {"--stale-nonce=1", "--max-allocate-lifetime=4", "--permission-lifetime=3",
                                       "--channel-lifetime=4"}}));
  TURNClientConfig config;
  config.conn = *net::ListenUDP("udp4", std::nullopt);
  config.server_addr = net::Addr::UDP(kTurnLoopback, 3478);
  config.username = "u";
  config.password = "p";
  config.rto = 100ms;
  config.permission_refresh = 1s;
  config.channel_refresh = 1500ms;
  config.logger_factory = logs_;
  auto client = *TURNClient::New(config);
  ASSERT_FALSE(client->Listen());
  auto relay = client->Allocate();
  ASSERT_TRUE(relay) << relay.error().text();
  EchoPeer peer;
  // 28 rounds with a pause of 250 ms take at least 7 s, longer than any of the lifetimes set
  // above. One missed refresh would stop the echoes.
  for (int i = 0; i < 28; ++i) {
    Exchange(**relay, peer.addr(), 1);
    std::this_thread::sleep_for(250ms);
  }
  bool refreshed = false;
  for (const auto& line : logs_->Lines()) {
    EXPECT_NE(line.level, net::LogLevel::kWarn) << line.text;
    // The exchanges alone do not prove which request kept them going; this line shows that the
    // allocation itself was refreshed.
    refreshed |= line.scope == "turnc" && line.text.starts_with("Refresh allocation:");
  }
  EXPECT_TRUE(refreshed);
  EXPECT_FALSE((*relay)->Close());
  EXPECT_FALSE(client->Close());
}

TEST_F(TURNClientFaultTest, RefreshFailuresAreLoggedUnderTurnc) {
  testing::Coturn coturn;
  ASSERT_FALSE(coturn.Start());
  TURNClientConfig config;
  config.conn = *net::ListenUDP("udp4", std::nullopt);
  config.server_addr = net::Addr::UDP(kTurnLoopback, 3478);
  config.username = "u";
  config.password = "p";
  // Each transaction gets 250 + 500 + 1000 ms: room for a server that answers
  // slowly on a busy host while it runs, and still a prompt failure once it
  // is gone.
  config.rto = 250ms;
  config.max_attempts = 3;
  // Short, so that a refresh falls due soon after the server is stopped.
  config.permission_refresh = 300ms;
  config.logger_factory = logs_;
  auto client = *TURNClient::New(config);
  ASSERT_FALSE(client->Listen());
  auto relay = client->Allocate();
  ASSERT_TRUE(relay) << relay.error().text();
  EchoPeer peer;
  // Writing to the peer creates the permission; without one there would be nothing to refresh and
  // no warning to wait for.
  Exchange(**relay, peer.addr(), 1);
  coturn.Stop();
  // Compares only the start of the line, because the text of the underlying error follows the
  // prefix.
  auto has_warning = [&](std::string_view prefix) {
    for (const auto& line : logs_->Lines()) {
      if (line.scope == "turnc" && line.level == net::LogLevel::kWarn && line.text.starts_with(prefix)) return true;
    }
    return false;
  };
  // The first refresh after the stop fails 1.75 s after it starts; a slow
  // host gets 20 s.
  for (int i = 0; i < 200 && !has_warning("Fail to refresh permissions: "); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(has_warning("Fail to refresh permissions: "));
  // Close succeeds although the server is gone. Its final refresh runs out of attempts first, and
  // that failure appears only in the log, which the next line checks.
  EXPECT_FALSE((*relay)->Close());
  EXPECT_TRUE(has_warning("Failed to refresh allocation: "));
  EXPECT_FALSE(client->Close());
}

// A TURN server of the test's own on loopback UDP: the first Allocate is
// asked for credentials (401 with realm "forge.test" and a nonce); every
// later request goes to answer, whose message (if any) is sent back, after
// the datagrams that before gives for the request (if any).
class ScriptedTurnServer {
 public:
  using Answer = std::function<std::optional<Message>(const Message& request)>;
  using Before = std::function<std::vector<std::vector<uint8_t>>(const Message& request)>;
  // Both callbacks run on the server's thread, not on the test's. Whatever they capture by
  // reference must be declared before the server, so that it outlives the thread.
  explicit ScriptedTurnServer(Answer answer, Before before = {})
      : answer_(std::move(answer)), before_(std::move(before)) {
    // Started in the constructor body, when every member is initialised, including the socket and
    // the mutex that Serve uses.
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve looks at the flag at least every 50 ms, thanks to its read deadline, so the join is
  // short. It must be done before the members the thread uses are destroyed.
  ~ScriptedTurnServer() {
    stop_.store(true);
    thread_.join();
  }
  net::Addr addr() const { return sock_->LocalAddr(); }
  // Distinct transaction ids seen per method.
  size_t Requests(Method method) {
    std::lock_guard lock(mu_);
    // A retransmission repeats its transaction id and falls into the same set entry, so the count
    // does not depend on how fast the host is. A method not seen so far gives 0.
    return seen_[static_cast<int>(method)].size();
  }

 private:
  void Serve() {
    std::vector<uint8_t> buf(65536);
    bool challenged = false;
    while (!stop_.load()) {
      (void)sock_->SetReadDeadline(net::DeadlineIn(50ms));
      auto got = sock_->ReadFrom(buf);
      // A timeout is the normal case here; it only leads back to the check of the stop flag.
      if (!got) continue;
      auto request = Message::Decode(std::span<const uint8_t>(buf.data(), got->size));
      // Everything but requests is ignored, so data the client sends by Send indication or
      // ChannelData gets no reply.
      if (!request || request->type().cls != Class::kRequest) continue;
      {
        std::lock_guard lock(mu_);
        seen_[static_cast<int>(request->type().method)].insert(request->transaction_id());
      }
      std::optional<Message> out;
      // Both conditions count: a first request that already carries integrity goes to the
      // callback, and so does any unauthenticated one after the single challenge.
      if (!challenged && !request->Contains(kAttrMessageIntegrity)) {
        challenged = true;
        Message challenge({request->type().method, Class::kErrorResponse}, request->transaction_id());
        AddErrorCode(challenge, ErrorCodeValue{401, "Unauthorized"});
        // The realm is part of the long-term key, so it must be the same string as in TurnSuccess;
        // otherwise the integrity of the answers would not verify at the client.
        AddText(challenge, kAttrRealm, "forge.test");
        AddText(challenge, kAttrNonce, "nonce-0");
        out = std::move(challenge);
      } else {
        if (before_) {
          // Sent from the same socket and ahead of the answer, so the client sees these datagrams
          // as coming from the server while its request is still pending.
          for (const auto& datagram : before_(*request)) (void)sock_->WriteTo(datagram, got->from);
        }
        out = answer_(*request);
      }
      // Without a message the server stays silent, and to the client the request looks lost.
      if (out) (void)sock_->WriteTo(out->bytes(), got->from);
    }
  }

  const Answer answer_;
  const Before before_;
  std::shared_ptr<net::UDPSocket> sock_ = *net::ListenUDP("udp4", net::Addr::UDP(kTurnLoopback, 0));
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int, std::set<TransactionId>> seen_;  // guarded by mu_
  std::thread thread_;
};

// A success response to the request as a server would send it, its
// integrity under the long-term key of user "u" and password.
Message TurnSuccess(const Message& request, std::string_view password) {
  Message out({request.type().method, Class::kSuccessResponse}, request.transaction_id());
  if (request.type().method == Method::kAllocate) {
    AddXorAddress(out, kAttrXorRelayedAddress, {{127, 0, 0, 1}, 50000});
    AddXorAddress(out, kAttrXorMappedAddress, {{127, 0, 0, 1}, 40000});
  }
  if (request.type().method == Method::kAllocate || request.type().method == Method::kRefresh) {
    AddU32(out, kAttrLifetime, 600);
  }
  // The order matters: MESSAGE-INTEGRITY covers the attributes before it, and FINGERPRINT has to
  // come last, as its checksum covers everything ahead of it, integrity included.
  AddMessageIntegrity(out, LongTermKey("u", "forge.test", password));
  AddFingerprint(out);
  return out;
}

// Each authenticated answer is refused when its integrity was made with
// another password than the client's, whatever the method.
TEST_F(TURNClientFaultTest, AnswersUnderAnotherKeyAreRefused) {
  const net::Addr peer = net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 7000);
  // Each round forges the answers to one method and signs the others correctly, so that the client
  // gets as far as the method under test.
  for (Method forged : {Method::kAllocate, Method::kCreatePermission, Method::kChannelBind, Method::kRefresh}) {
    SCOPED_TRACE(MethodName(forged));
    // A new log for each round, so that a warning from an earlier method cannot satisfy or spoil a
    // later check.
    auto logs = std::make_shared<net::CapturingLoggerFactory>();
    ScriptedTurnServer server([forged](const Message& request) {
      return TurnSuccess(request, request.type().method == forged ? "not-p" : "p");
    });
    TURNClientConfig config;
    config.conn = *net::ListenUDP("udp4", net::Addr::UDP(kTurnLoopback, 0));
    config.server_addr = server.addr();
    config.username = "u";
    config.password = "p";
    config.rto = 200ms;
    config.max_attempts = 2;
    config.logger_factory = logs;
    auto client = *TURNClient::New(config);
    ASSERT_FALSE(client->Listen());
    auto logged = [&](std::string_view prefix) {
      for (const auto& line : logs->Lines()) {
        if (line.scope == "turnc" && line.level == net::LogLevel::kWarn && line.text.starts_with(prefix)) return true;
      }
      return false;
    };
    auto relay = client->Allocate();
    if (forged == Method::kAllocate) {
      ASSERT_FALSE(relay) << "an Allocate answer under another key was taken";
      EXPECT_TRUE(Is(relay.error(), ErrIntegrityMismatch())) << relay.error().text();
      EXPECT_EQ(relay.error().text(), "Allocate response: integrity check failed");
      EXPECT_FALSE(client->Close());
      // Without an allocation there is no relayed socket, so the rest of the round does not apply.
      continue;
    }
    ASSERT_TRUE(relay) << relay.error().text();
    const std::string hello = "hello";
    // The first write to a peer waits for its permission, so a refused CreatePermission answer
    // fails the write itself. A refused ChannelBind does not: the write succeeds and the failure
    // is only logged.
    auto written = (*relay)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()), peer);
    if (forged == Method::kCreatePermission) {
      ASSERT_FALSE(written) << "a CreatePermission answer under another key was taken";
      EXPECT_TRUE(Is(written.error(), ErrIntegrityMismatch())) << written.error().text();
    } else {
      ASSERT_TRUE(written) << written.error().text();
    }
    if (forged == Method::kChannelBind) {
      // Binding goes on after WriteTo has returned, so the line is polled for, up to 100 times 20
      // ms = 2 s. 0x4000 is the lowest valid channel number and the first one the client uses.
      for (int i = 0; i < 100 && !logged("Failed to bind channel 0x4000: "); ++i) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(logged("Failed to bind channel 0x4000: ChannelBind response: integrity check failed"))
          << "a ChannelBind answer under another key was taken";
    }
    EXPECT_FALSE((*relay)->Close());
    // The granted lifetime is 600 s, so no periodic refresh falls due during the test and the
    // Refresh in question is the one Close sends. The comparison works both ways: the warning must
    // appear when Refresh is forged and must be absent in the other rounds.
    EXPECT_EQ(logged("Failed to refresh allocation: Refresh response: integrity check failed"),
              forged == Method::kRefresh);
    EXPECT_FALSE(client->Close());
  }
}

// An answer to an authenticated request that carries no MESSAGE-INTEGRITY
// at all is refused like one under another key.
TEST_F(TURNClientFaultTest, AuthenticatedAnswersWithoutIntegrityAreRefused) {
  ScriptedTurnServer server([](const Message& request) {
    // Apart from the missing integrity the answer is complete, with relayed address, lifetime and
    // FINGERPRINT. A fingerprint is a checksum without a key and cannot stand in for integrity.
    Message out({request.type().method, Class::kSuccessResponse}, request.transaction_id());
    AddXorAddress(out, kAttrXorRelayedAddress, {{127, 0, 0, 1}, 50000});
    AddU32(out, kAttrLifetime, 600);
    AddFingerprint(out);
    return out;
  });
  TURNClientConfig config;
  config.conn = *net::ListenUDP("udp4", net::Addr::UDP(kTurnLoopback, 0));
  config.server_addr = server.addr();
  config.username = "u";
  config.password = "p";
  config.rto = 200ms;
  config.max_attempts = 2;
  auto client = *TURNClient::New(config);
  ASSERT_FALSE(client->Listen());
  auto relay = client->Allocate();
  ASSERT_FALSE(relay) << "an Allocate answer without integrity was taken";
  // The error differs from the one for a wrong key: the attribute is missing, so there is nothing
  // to compare.
  EXPECT_TRUE(Is(relay.error(), ErrAttributeNotFound())) << relay.error().text();
  EXPECT_EQ(relay.error().text(), "Allocate response: attribute not found");
  EXPECT_FALSE(client->Close());
}

// A server that answers every authenticated Allocate with 438 and a fresh
// nonce gets the first request and three retries, then the client gives up
// with the server's error.
TEST_F(TURNClientFaultTest, StaleNonceIsRetriedThreeTimes) {
  // Incremented on the server's thread, and declared before the server so that it outlives that
  // thread.
  std::atomic<int> nonces{0};
  ScriptedTurnServer server([&](const Message& request) -> std::optional<Message> {
    Message out({request.type().method, Class::kErrorResponse}, request.transaction_id());
    AddErrorCode(out, ErrorCodeValue{438, "Stale Nonce"});
    AddText(out, kAttrRealm, "forge.test");
    AddText(out, kAttrNonce, "nonce-" + std::to_string(++nonces));
    return out;
  });
  TURNClientConfig config;
  config.conn = *net::ListenUDP("udp4", net::Addr::UDP(kTurnLoopback, 0));
  config.server_addr = server.addr();
  config.username = "u";
  config.password = "p";
  config.rto = 1s;
  config.max_attempts = 2;
  config.logger_factory = logs_;
  auto client = *TURNClient::New(config);
  ASSERT_FALSE(client->Listen());
  auto relay = client->Allocate();
  ASSERT_FALSE(relay);
  const auto* response = As<net::TURNErrorResponse>(relay.error());
  ASSERT_NE(response, nullptr) << relay.error().text();
  EXPECT_EQ(response->code(), 438);
  // The unauthenticated first request, then 1 + 3 authenticated ones.
  EXPECT_EQ(server.Requests(Method::kAllocate), 5u);
  EXPECT_FALSE(client->Close());
}

// A server relays the peer's data on a channel as soon as it has bound it,
// so ChannelData can reach the client before the ChannelBind answer does
// (the answer lost and resent, or just slower to be handled): it is the
// peer's data all the same. ChannelData on a number the client never asked
// for is still dropped.
TEST_F(TURNClientFaultTest, ChannelDataAheadOfTheBindAnswerIsDelivered) {
  const net::Addr peer = net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 7000);
  // Returns a view and copies nothing, so the text must outlive its use; the string literals
  // passed here do.
  auto text = [](std::string_view t) { return std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()); };
  ScriptedTurnServer server([](const Message& request) { return TurnSuccess(request, "p"); },
                            [&](const Message& request) {
                              std::vector<std::vector<uint8_t>> out;
                              if (request.type().method != Method::kChannelBind) return out;
                              auto channel = GetChannelNumber(request);
                              if (!channel) return out;
                              // A neighbouring number the client did not ask for: 0x4000 gives
                              // 0x4001. 0x4FFF is the top of the valid range, so there the
                              // neighbour below is taken.
                              const uint16_t stray = *channel == 0x4FFF ? 0x4FFE : *channel + 1;
                              // The stray datagram goes first: if it were delivered, the test's
                              // single read would return "stray" and not "early".
                              out.push_back(EncodeChannelData(stray, text("stray"), false));
                              out.push_back(EncodeChannelData(*channel, text("early"), false));
                              return out;
                            });
  TURNClientConfig config;
  config.conn = *net::ListenUDP("udp4", net::Addr::UDP(kTurnLoopback, 0));
  config.server_addr = server.addr();
  config.username = "u";
  config.password = "p";
  config.rto = 1s;
  config.logger_factory = logs_;
  auto client = *TURNClient::New(config);
  ASSERT_FALSE(client->Listen());
  auto relay = client->Allocate();
  ASSERT_TRUE(relay) << relay.error().text();
  // Writing to the peer is what makes the client request a channel. The server does not echo
  // "hello", so anything read afterwards was sent ahead of the ChannelBind answer.
  auto written = (*relay)->WriteTo(text("hello"), peer);
  ASSERT_TRUE(written) << written.error().text();
  std::vector<uint8_t> buf(64);
  (void)(*relay)->SetReadDeadline(net::DeadlineIn(10s));
  auto got = (*relay)->ReadFrom(buf);
  ASSERT_TRUE(got) << "the channel's first datagram was dropped: " << got.error().text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size)), "early");
  // ChannelData carries only a number and no address. The right sender shows that the client had
  // tied the number to the peer before the answer arrived.
  EXPECT_EQ(got->from, peer);
  EXPECT_FALSE((*relay)->Close());
  EXPECT_FALSE(client->Close());
}

// The relayed socket keeps at most 1 MiB of unread packets, each counted
// with its 19-byte sender header: 256 packets of 4,077 bytes fill it
// exactly, the 257th is dropped until room is made.
TEST_F(TURNClientFaultTest, RelayKeepsOneMebibyteOfUnreadPackets) {
  TURNClientConfig config;
  config.conn = *net::ListenUDP("udp4", net::Addr::UDP(kTurnLoopback, 0));
  config.server_addr = net::Addr::UDP(kTurnLoopback, 9);
  config.logger_factory = logs_;
  auto client = *TURNClient::New(config);
  // The relayed socket is built directly and filled through DeliverFromPeer. The client neither
  // listens nor allocates, so no server is needed.
  auto relay = std::make_shared<RelayConn>(client, net::Addr::UDP(kTurnLoopback, 50000), net::Addr{}, 600s);
  const net::Addr peer = net::Addr::UDP(net::IPAddr::V4(192, 0, 2, 7), 7000);
  // The index in the first two bytes tells the packets apart. With its 19-byte header each one
  // counts 4,077 + 19 = 4,096 bytes, and 256 times that is 1,048,576, exactly 1 MiB.
  auto packet = [](int index) {
    std::vector<uint8_t> data(4077, 0);
    PutU16(data.data(), static_cast<uint16_t>(index));
    return data;
  };
  for (int i = 0; i < 257; ++i) relay->DeliverFromPeer(peer, packet(i));
  std::vector<uint8_t> buf(65536);
  std::vector<int> read;
  // The bound lies above the 257 packets delivered, so any kept beyond the limit would be read and
  // counted. The deadline ends the loop when the buffer is empty.
  for (int i = 0; i < 300; ++i) {
    (void)relay->SetReadDeadline(net::DeadlineIn(100ms));
    auto got = relay->ReadFrom(buf);
    if (!got) break;
    EXPECT_EQ(got->size, 4077u);
    read.push_back(ReadU16(buf.data()));
  }
  ASSERT_EQ(read.size(), 256u) << "packets kept beyond 1 MiB";
  EXPECT_EQ(read.front(), 0);
  // Indices 0 to 255 survive: a full buffer drops the packet that arrives, here 256, and keeps the
  // older ones.
  EXPECT_EQ(read.back(), 255);
  // Read out, the buffer takes packets again.
  relay->DeliverFromPeer(peer, packet(300));
  (void)relay->SetReadDeadline(net::DeadlineIn(1s));
  auto again = relay->ReadFrom(buf);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(ReadU16(buf.data()), 300);
  (void)client->Close();
  (void)relay->Close();
}

}  // namespace
}  // namespace brindlex::stun
