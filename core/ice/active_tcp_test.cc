/*
 * Tests the framing functions and the active TCP connection over real loopback sockets, without
 * mocks. The framing tests use a connected pair of streams; the connection tests let activeTCPConn
 * dial a listener held by the fixture, and the test plays the remote end with raw bytes. Since the
 * connection works on its own threads, results are awaited with deadlines, a watchdog or polling,
 * so that a failure shows as a failed check and not as a hang. Log lines are collected through the
 * fixture's logger for the test of a failed dial.
 */
#include "core/ice/active_tcp.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/ice/tcp_framing.h"
#include "core/net/errors.h"

namespace brindlex::ice {
namespace {

using std::chrono::seconds;

net::Addr Loopback(uint16_t port = 0) { return net::Addr::TCP(net::IPAddr::V4(127, 0, 0, 1), port); }

// A connected loopback pair of TCP streams.
struct StreamPair {
  std::shared_ptr<net::TCPSocket> client;
  std::shared_ptr<net::TCPSocket> server;
};
// Dialling before accepting works on one thread because the system completes the handshake for a
// listening socket and queues the connection until AcceptTCP takes it.
StreamPair Connect() {
  auto listener = net::ListenTCP("tcp4", Loopback());
  EXPECT_TRUE(listener.has_value());
  auto client = net::DialTCP(Context::Background(), "tcp4", std::nullopt, (*listener)->LocalAddr());
  EXPECT_TRUE(client.has_value());
  auto server = (*listener)->AcceptTCP();
  EXPECT_TRUE(server.has_value());
  (void)(*listener)->Close();
  return {*client, *server};
}

// Returns fewer than n bytes when the stream ends or ten seconds pass, so the caller's comparison
// fails instead of blocking.
std::vector<uint8_t> ReadExactly(net::Conn& conn, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  (void)conn.SetReadDeadline(net::DeadlineIn(seconds(10)));
  while (got < n) {
    auto r = conn.Read(std::span<uint8_t>(out).subspan(got));
    if (!r) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

TEST(FramingTest, WritesLengthThenPayload) {
  auto [client, server] = Connect();
  const uint8_t payload[] = {1, 2, 3};
  auto n = writeStreamingPacket(*client, payload);
  ASSERT_TRUE(n.has_value());
  // The returned count covers the payload alone: 3, although 5 bytes go out with the two-byte
  // length.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(ReadExactly(*server, 5), (std::vector<uint8_t>{0, 3, 1, 2, 3}));
}

TEST(FramingTest, ReadsFramesAcrossShortWrites) {
  auto [client, server] = Connect();
  (void)server->SetReadDeadline(net::DeadlineIn(seconds(10)));
  // An empty frame, then a 3-byte frame sent one byte at a time.
  const uint8_t bytes[] = {0, 0, 0, 3, 7, 8, 9};
  std::thread writer([&, c = client] {
    for (uint8_t b : bytes) {
      (void)c->Write(std::span<const uint8_t>(&b, 1));
      // The pause makes it likely that the reader gets header and payload in pieces and has to put
      // them together.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<uint8_t> buf(8);
  auto empty = readStreamingPacket(*server, buf);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);
  auto three = readStreamingPacket(*server, buf);
  ASSERT_TRUE(three.has_value());
  ASSERT_EQ(*three, 3u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 3), (std::vector<uint8_t>{7, 8, 9}));
  writer.join();

  // A frame longer than the buffer is refused; a stream ending mid-header fails.
  const uint8_t big[] = {0x23, 0x28};  // 9000
  (void)client->Write(big);
  // Only the header has been sent, so the refusal must come from comparing 9000 with the 8-byte
  // buffer, before any payload is awaited.
  auto refused = readStreamingPacket(*server, buf);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), net::ErrShortBuffer()));
  const uint8_t half[] = {0};
  (void)client->Write(half);
  (void)client->CloseWrite();
  // Room for 9000 bytes rules out a short buffer as the cause, which leaves the header cut off
  // after one byte.
  std::vector<uint8_t> large(9000);
  EXPECT_FALSE(readStreamingPacket(*server, large).has_value());
}

// Echo server on loopback: answers each frame with the same frame, or sends
// raw bytes given by the test.
class ActiveTCPConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = net::ListenTCP("tcp4", Loopback());
    ASSERT_TRUE(listener.has_value());
    listener_ = *listener;
    // Connections log through this logger, so their lines end up in logs_.
    log_ = factory_.NewLogger("ice");
  }
  void TearDown() override {
    (void)listener_->Close();
    if (server_) (void)server_->Close();
  }
  std::shared_ptr<net::TCPSocket> Accept() {
    (void)listener_->SetDeadline(net::DeadlineIn(seconds(10)));
    auto s = listener_->AcceptTCP();
    EXPECT_TRUE(s.has_value());
    // Kept in the fixture so that TearDown closes it even when a test stops early at an ASSERT.
    server_ = *s;
    (void)server_->SetReadDeadline(net::DeadlineIn(seconds(10)));
    return server_;
  }
  // ReadFrom, with the record closed (which wakes the reader) when nothing
  // came within the time: the deadlines act on the stream, not the queue.
  Result<net::Datagram> ReadWithin(activeTCPConn& conn, std::span<uint8_t> buf,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // The predicate is tested under mu before waiting, so a read that finishes before this thread
    // gets going is noticed and the connection is not closed by mistake.
    std::thread watchdog([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, limit, [&] { return done; })) (void)conn.Close();
    });
    auto got = conn.ReadFrom(buf);
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    // The watchdog uses mu, cv and done by reference, so it must have ended before they go out of
    // scope.
    watchdog.join();
    return got;
  }
  // Polls up to 500 times with 10 ms between, about five seconds, because the line comes from
  // another thread. The lock is released before each sleep so that the sink can add lines
  // meanwhile.
  bool Logged(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(logs_->mu);
        for (const std::string& line : logs_->lines) {
          if (line.find(text) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Shared with the sink: the connection's tasks may log after the test.
  struct LogLines {
    std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
  };
  // Declared before factory_, whose initialiser copies this pointer; members are initialised in
  // the order of their declaration.
  std::shared_ptr<LogLines> logs_ = std::make_shared<LogLines>();
  net::DefaultLoggerFactory factory_{net::LogLevel::kInfo,
                                     [logs = logs_](std::string_view, net::LogLevel, std::string_view text) {
                                       std::lock_guard lock(logs->mu);
                                       logs->lines.emplace_back(text);
                                     }};
  std::shared_ptr<net::LeveledLogger> log_;
  std::shared_ptr<net::TCPListenerSocket> listener_;
  std::shared_ptr<net::TCPSocket> server_;
};

TEST_F(ActiveTCPConnTest, CarriesFramedPacketsBothWays) {
  auto conn = newActiveTCPConn(Context::Background(), "127.0.0.1:0", listener_->LocalAddr(), log_);
  ASSERT_FALSE(conn->closed());
  EXPECT_EQ(conn->LocalAddr().protocol, net::Protocol::kTCP);
  EXPECT_NE(conn->LocalAddr().port, 0);
  // Written before the stream exists: waits, then goes out in order.
  const uint8_t first[] = {1, 2, 3};
  const uint8_t second[] = {4};
  ASSERT_TRUE(conn->WriteTo(first, net::Addr{}).has_value());
  ASSERT_TRUE(conn->WriteTo(second, net::Addr{}).has_value());
  auto server = Accept();
  // Two frames back to back: length 3 with 1, 2, 3, then length 1 with 4, which shows that packet
  // borders and order survive the wait for the dial.
  EXPECT_EQ(ReadExactly(*server, 8), (std::vector<uint8_t>{0, 3, 1, 2, 3, 0, 1, 4}));
  // The peer sees the port that LocalAddr reported, so the stream was really dialled from the
  // address picked beforehand.
  EXPECT_EQ(server->RemoteAddr().port, conn->LocalAddr().port);

  // A two-byte frame holding 9 and 8, followed by an empty frame.
  const uint8_t back[] = {0, 2, 9, 8, 0, 0};
  ASSERT_TRUE(server->Write(back).has_value());
  std::vector<uint8_t> buf(64);
  auto got = ReadWithin(*conn, buf);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->size, 2u);
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(got->from, listener_->LocalAddr());
  auto empty = ReadWithin(*conn, buf);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size, 0u);

  EXPECT_TRUE(conn->Close().ok());
  EXPECT_TRUE(Is(conn->WriteTo(first, net::Addr{}).error(), net::ErrClosedPipe()));
  EXPECT_TRUE(Is(conn->ReadFrom(buf).error(), net::ErrClosedPipe()));
  // Deadlines act on the stream and report ErrEOF after Close, whereas the packet calls above
  // report ErrClosedPipe.
  EXPECT_TRUE(Is(conn->SetDeadline(net::DeadlineIn(seconds(1))), ErrEOF()));
  // The peer sees the stream end.
  std::vector<uint8_t> rest(1);
  EXPECT_FALSE(server->Read(rest).has_value());
}

// Every frame the length field can describe is read whole, so a large frame
// from the remote end never leaves the stream out of step: a reader with a
// smaller buffer drops that packet (short buffer) and reads on.
TEST_F(ActiveTCPConnTest, LargestFramesKeepTheStreamInStep) {
  auto conn = newActiveTCPConn(Context::Background(), "127.0.0.1:0", listener_->LocalAddr(), log_);
  auto server = Accept();
  std::vector<uint8_t> frames;
  // The length goes out high byte first: 9000 is 0x2328 and gives 0x23, 0x28; 65535 gives 0xff,
  // 0xff.
  for (size_t size : {size_t{9000}, size_t{65535}}) {
    frames.push_back(static_cast<uint8_t>(size >> 8));
    frames.push_back(static_cast<uint8_t>(size & 0xff));
    frames.insert(frames.end(), size, 0x33);
  }
  const uint8_t good[] = {0, 1, 5};
  frames.insert(frames.end(), std::begin(good), std::end(good));
  ASSERT_TRUE(server->Write(frames).has_value());
  std::vector<uint8_t> buf(16);
  // One failed read for each oversized packet. The third read then gets the small packet, so a
  // refused packet has left the queue and does not block those behind it.
  for (int i = 0; i < 2; ++i) {
    auto dropped = ReadWithin(*conn, buf);
    ASSERT_FALSE(dropped.has_value());
    EXPECT_TRUE(Is(dropped.error(), net::ErrShortBuffer())) << dropped.error().text();
  }
  auto got = ReadWithin(*conn, buf);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->size, 1u);
  EXPECT_EQ(buf[0], 5);
  EXPECT_FALSE(conn->closed());
  (void)conn->Close();
}

TEST_F(ActiveTCPConnTest, LargestPacketsGoOutAsOneFrame) {
  auto conn = newActiveTCPConn(Context::Background(), "127.0.0.1:0", listener_->LocalAddr(), log_);
  auto server = Accept();
  std::vector<uint8_t> big(65535, 1);
  ASSERT_TRUE(conn->WriteTo(big, net::Addr{}).has_value());
  const uint8_t after[] = {7};
  ASSERT_TRUE(conn->WriteTo(after, net::Addr{}).has_value());
  // Two header bytes, 65535 of payload and the 3-byte frame after it, 65540 in all.
  std::vector<uint8_t> got = ReadExactly(*server, 2 + big.size() + 3);
  ASSERT_EQ(got.size(), 2 + big.size() + 3);
  EXPECT_EQ(got[0], 0xff);
  EXPECT_EQ(got[1], 0xff);
  // The second frame starts right behind the first payload, so the large packet was neither split
  // nor cut.
  EXPECT_EQ(std::vector<uint8_t>(got.end() - 3, got.end()), (std::vector<uint8_t>{0, 1, 7}));
  EXPECT_FALSE(conn->closed());
  (void)conn->Close();
}

TEST_F(ActiveTCPConnTest, DeadlinesBeforeConnectAndFailedDials) {
  // The listener never accepts and a cancelled context stops the dial: the
  // record ends closed. Before that, deadlines have no stream to act on.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the connection is made; otherwise the dial to the listening loopback port
  // could succeed without an accept.
  cancel({});
  auto conn = newActiveTCPConn(ctx, "127.0.0.1:0", listener_->LocalAddr(), log_);
  // The dial thread sets closed_, so the test waits for it for up to about five seconds.
  for (int i = 0; i < 500 && !conn->closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(conn->closed());
  EXPECT_TRUE(Logged("Failed to dial TCP address 127.0.0.1:"));
  EXPECT_TRUE(Is(conn->SetReadDeadline(net::DeadlineIn(seconds(1))), ErrEOF()));

  // No local address: closed at once.
  auto no_local = newActiveTCPConn(Context::Background(), "192.0.2.250:0", listener_->LocalAddr(), log_);
  // The local address is tried on the calling thread, so the result is there at once and no
  // polling is needed.
  EXPECT_TRUE(no_local->closed());
  EXPECT_TRUE(Is(no_local->SetWriteDeadline(net::DeadlineIn(seconds(1))), ErrEOF()));
  EXPECT_TRUE(Is(no_local->WriteTo(std::vector<uint8_t>{1}, net::Addr{}).error(), net::ErrClosedPipe()));
}

TEST(GetTCPAddrOnInterfaceTest, PicksAFreePort) {
  auto addr = getTCPAddrOnInterface("127.0.0.1:0");
  ASSERT_TRUE(addr.has_value()) << addr.error().text();
  EXPECT_EQ(addr->protocol, net::Protocol::kTCP);
  EXPECT_NE(addr->port, 0);
  // Text without a usable IP and port is refused before a listener is opened.
  EXPECT_FALSE(getTCPAddrOnInterface("not-an-address").has_value());
}

}  // namespace
}  // namespace brindlex::ice
