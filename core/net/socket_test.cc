#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/net/errors.h"
#include "core/net/std_net.h"
#include "core/net/tcp_socket.h"
#include "core/net/udp_socket.h"

namespace brindlex::net {
namespace {

using namespace std::chrono_literals;
using SocketBytes = std::vector<uint8_t>;

IPAddr Loopback(int family) { return family == 4 ? IPAddr::V4(127, 0, 0, 1) : *IPAddr::Parse("::1"); }

// Polls cond every millisecond for up to 30 seconds.
bool PollUntilFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 30000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(UDPSocketTest, DatagramsBetweenTwoSocketsPerFamily) {
  for (int family : {4, 6}) {
    SCOPED_TRACE(family);
    const std::string network = "udp" + std::to_string(family);
    auto a = ListenUDP(network, Addr::UDP(Loopback(family), 0));
    auto b = ListenUDP(network, Addr::UDP(Loopback(family), 0));
    ASSERT_TRUE(a && b);
    ASSERT_NE((*a)->LocalAddr().port, 0);
    const SocketBytes hello{'h', 'i', '!'};
    ASSERT_EQ(*(*a)->WriteTo(hello, (*b)->LocalAddr()), 3u);
    SocketBytes buf(64);
    auto got = (*b)->ReadFrom(buf);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->size, 3u);
    EXPECT_EQ(got->from, (*a)->LocalAddr());
    // A datagram longer than the buffer is cut and reported.
    ASSERT_TRUE((*a)->WriteTo(SocketBytes(100, 7), (*b)->LocalAddr()));
    SocketBytes small(10);
    auto cut = (*b)->ReadFrom(small);
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(Is(cut.error(), ErrShortBuffer()));
  }
}

// A batch goes out whole and in order, past the size of one system call;
// a closed socket refuses every packet of it.
TEST(UDPSocketTest, BatchWritesArriveWholeInOrderAndAClosedSocketRefusesEach) {
  for (int family : {4, 6}) {
    SCOPED_TRACE(family);
    const std::string network = "udp" + std::to_string(family);
    auto a = ListenUDP(network, Addr::UDP(Loopback(family), 0));
    auto b = ListenUDP(network, Addr::UDP(Loopback(family), 0));
    ASSERT_TRUE(a && b);
    (*b)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    // Sizes that differ from packet to packet, so a lost, merged or
    // reordered one shows; more than one sendmmsg call's worth, and all of
    // it within the receiver's default buffer.
    const size_t count = UDPSocket::kBatchMessages + 3;
    std::vector<SocketBytes> packets;
    for (size_t i = 0; i < count; ++i) packets.push_back(SocketBytes(1 + (i * 37) % 700, static_cast<uint8_t>(i)));
    std::vector<std::span<const uint8_t>> views(packets.begin(), packets.end());
    std::vector<Result<size_t>> results(count, size_t{0});
    (*a)->WriteBatchTo(views, (*b)->LocalAddr(), results);
    SocketBytes buf(2048);
    for (size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(results[i].has_value()) << i << ": " << results[i].error().text();
      EXPECT_EQ(*results[i], packets[i].size());
      auto got = (*b)->ReadFrom(buf);
      ASSERT_TRUE(got.has_value()) << i << ": " << got.error().text();
      ASSERT_EQ(got->size, packets[i].size()) << i;
      EXPECT_EQ(SocketBytes(buf.begin(), buf.begin() + got->size), packets[i]) << i;
      EXPECT_EQ(got->from, (*a)->LocalAddr());
    }

    ASSERT_FALSE((*a)->Close());
    (*a)->WriteBatchTo(std::span(views).first(3), (*b)->LocalAddr(), std::span(results).first(3));
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_FALSE(results[i].has_value()) << i;
      EXPECT_TRUE(Is(results[i].error(), ErrClosedConn())) << results[i].error().text();
    }
    (*b)->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
    EXPECT_FALSE((*b)->ReadFrom(buf).has_value());
  }
}

TEST(UDPSocketTest, DualStackSocketReportsIPv4SendersAsIPv4) {
  auto server = ListenUDP("udp", std::nullopt);
  ASSERT_TRUE(server.has_value());
  auto client = DialUDP("udp4", std::nullopt, Addr::UDP(IPAddr::V4(127, 0, 0, 1), (*server)->LocalAddr().port));
  ASSERT_TRUE(client.has_value()) << client.error().text();
  ASSERT_TRUE((*client)->Write(SocketBytes{1}));
  SocketBytes buf(8);
  auto got = (*server)->ReadFrom(buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->from, (*client)->LocalAddr());
  EXPECT_TRUE(got->from.ip.Is4());
  // And it answers an IPv4 address.
  ASSERT_TRUE((*server)->WriteTo(SocketBytes{2, 3}, got->from));
  auto back = (*client)->Read(buf);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, 2u);
}

// Reads a socket through the interface's own one-by-one batch.
class OneByOne final : public WatchablePacketConn {
 public:
  explicit OneByOne(std::shared_ptr<UDPSocket> s) : s_(std::move(s)) {}
  Error WatchReadable(std::function<void()> on_ready) override { return s_->WatchReadable(std::move(on_ready)); }
  void StopWatching() override { s_->StopWatching(); }
  Result<std::optional<Datagram>> TryReadFrom(std::span<uint8_t> buf) override { return s_->TryReadFrom(buf); }

 private:
  std::shared_ptr<UDPSocket> s_;
};

// Batch reads, by recvmmsg and by the one-by-one default alike: each
// datagram in its own buffer with its sender (an IPv4 one as IPv4 on a
// dual-stack socket), one longer than its buffer cut and marked so, none
// left over, and a closed socket's failure returned.
TEST(UDPSocketTest, BatchReadsKeepEachDatagramAndMarkTheOversized) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "recvmmsg" : "one by one");
    auto server = ListenUDP("udp", std::nullopt);
    ASSERT_TRUE(server.has_value());
    auto client = DialUDP("udp4", std::nullopt, Addr::UDP(IPAddr::V4(127, 0, 0, 1), (*server)->LocalAddr().port));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    OneByOne fallback(*server);
    WatchablePacketConn& reader = own ? static_cast<WatchablePacketConn&>(**server) : fallback;
    for (size_t size : {3, 100, 5, 64, 7}) ASSERT_TRUE((*client)->Write(SocketBytes(size, static_cast<uint8_t>(size))));

    std::vector<SocketBytes> storage(4, SocketBytes(64));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<Datagram> out(4);
    auto first = reader.TryReadBatch(bufs, out);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    ASSERT_EQ(*first, 4u);
    EXPECT_EQ(out[0].size, 3u);
    EXPECT_GT(out[1].size, 64u);
    EXPECT_EQ(out[2].size, 5u);
    EXPECT_EQ(out[3].size, 64u);
    for (size_t k : {0, 2, 3}) {
      EXPECT_EQ(out[k].from, (*client)->LocalAddr()) << k;
      EXPECT_TRUE(out[k].from.ip.Is4()) << k;
      EXPECT_EQ(SocketBytes(storage[k].begin(), storage[k].begin() + out[k].size),
                SocketBytes(out[k].size, static_cast<uint8_t>(out[k].size)))
          << k;
    }
    auto second = reader.TryReadBatch(bufs, out);
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(*second, 1u);
    EXPECT_EQ(out[0].size, 7u);
    auto none = reader.TryReadBatch(bufs, out);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0u);

    ASSERT_TRUE((*server)->Close().ok());
    auto closed = reader.TryReadBatch(bufs, out);
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(Is(closed.error(), ErrClosedConn())) << closed.error().text();
  }
}

TEST(UDPSocketTest, FamilyMismatchAndBadNetworkAreRefused) {
  EXPECT_FALSE(ListenUDP("udp4", Addr::UDP(*IPAddr::Parse("::1"), 0)).has_value());
  EXPECT_FALSE(DialUDP("udp6", std::nullopt, Addr::UDP(IPAddr::V4(127, 0, 0, 1), 9)).has_value());
  auto bad = ListenUDP("tcp", std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "listen tcp :0: unknown network tcp");
}

TEST(UDPSocketTest, ReadDeadlinePassesAndCanBeMovedWhileBlocked) {
  auto sock = ListenUDP("udp4", Addr::UDP(IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(sock.has_value());
  // Timed from before the deadline is made, as it is 30 ms from then.
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE((*sock)->SetReadDeadline(DeadlineIn(30ms)));
  SocketBytes buf(8);
  auto got = (*sock)->ReadFrom(buf);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrDeadline()));
  EXPECT_TRUE(Is(got.error(), ErrTimeout()));
  EXPECT_TRUE(Is(got.error(), ErrNetwork()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  // A reader blocked without deadline is released by a deadline set to now.
  ASSERT_FALSE((*sock)->SetReadDeadline(std::nullopt));
  std::thread reader([&] { got = (*sock)->ReadFrom(buf); });
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE((*sock)->SetReadDeadline(std::chrono::steady_clock::now()));
  reader.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrDeadline()));
  // Cleared, reads work again.
  ASSERT_FALSE((*sock)->SetReadDeadline(std::nullopt));
  ASSERT_TRUE((*sock)->WriteTo(SocketBytes{9}, (*sock)->LocalAddr()));
  EXPECT_TRUE((*sock)->ReadFrom(buf).has_value());
}

struct Pair {
  std::shared_ptr<TCPSocket> client, server;
};

Pair ConnectedTCP() {
  auto listener = ListenTCP("tcp4", Addr::TCP(IPAddr::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(listener.has_value());
  auto client = DialTCP(Context::Background(), "tcp", std::nullopt, (*listener)->LocalAddr());
  EXPECT_TRUE(client.has_value()) << client.error().text();
  auto server = (*listener)->AcceptTCP();
  EXPECT_TRUE(server.has_value());
  return {*client, *server};
}

// Each case blocks a reader on one kind of socket and closes it from another
// thread; the reader must return promptly with the closed-connection kind.
struct BlockedRead {
  const char* name;
  std::function<std::pair<std::function<Error()>, std::function<Error()>>()> make;  // read, close
};

std::vector<BlockedRead> BlockedReads() {
  return {
      {"udp ReadFrom",
       [] {
         auto s = *ListenUDP("udp4", Addr::UDP(IPAddr::V4(127, 0, 0, 1), 0));
         return std::pair{std::function<Error()>([s] {
                            SocketBytes b(16);
                            auto r = s->ReadFrom(b);
                            return r ? Error() : r.error();
                          }),
                          std::function<Error()>([s] { return s->Close(); })};
       }},
      {"connected udp Read",
       [] {
         auto peer = *ListenUDP("udp4", Addr::UDP(IPAddr::V4(127, 0, 0, 1), 0));
         auto s = *DialUDP("udp4", std::nullopt, peer->LocalAddr());
         return std::pair{std::function<Error()>([s, peer] {
                            SocketBytes b(16);
                            auto r = s->Read(b);
                            return r ? Error() : r.error();
                          }),
                          std::function<Error()>([s] { return s->Close(); })};
       }},
      {"tcp Read",
       [] {
         Pair p = ConnectedTCP();
         return std::pair{std::function<Error()>([p] {
                            SocketBytes b(16);
                            auto r = p.client->Read(b);
                            return r ? Error() : r.error();
                          }),
                          std::function<Error()>([p] { return p.client->Close(); })};
       }},
      {"tcp Accept",
       [] {
         auto l = *ListenTCP("tcp4", Addr::TCP(IPAddr::V4(127, 0, 0, 1), 0));
         return std::pair{std::function<Error()>([l] {
                            auto r = l->Accept();
                            return r ? Error() : r.error();
                          }),
                          std::function<Error()>([l] { return l->Close(); })};
       }},
  };
}

TEST(SocketCloseTest, CloseWakesABlockedReaderPromptly) {
  for (const BlockedRead& c : BlockedReads()) {
    SCOPED_TRACE(c.name);
    auto [read, close] = c.make();
    std::atomic<bool> returned{false};
    Error err;
    std::thread reader([&] {
      err = read();
      returned = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load());
    const auto closed_at = std::chrono::steady_clock::now();
    ASSERT_FALSE(close());
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 500ms);
    EXPECT_TRUE(Is(err, ErrClosedConn())) << err.text();
    EXPECT_TRUE(Is(err, ErrClosed()));
    // Closing twice is reported; reading after close fails at once.
    EXPECT_TRUE(Is(close(), ErrClosedConn()));
    EXPECT_TRUE(Is(read(), ErrClosedConn()));
  }
}

// Close races with readers entering and leaving poll: every reader must come
// back with the closed kind (or its datagram), never hang or read a reused
// descriptor. Run it under a loop here; a sanitizer build runs the same test.
TEST(SocketCloseTest, CloseRacesWithReadersStress) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    auto s = *ListenUDP("udp4", Addr::UDP(IPAddr::V4(127, 0, 0, 1), 0));
    std::vector<std::thread> readers;
    std::atomic<int> closed_kind{0};
    for (int i = 0; i < 3; ++i) {
      readers.emplace_back([&] {
        SocketBytes b(16);
        for (;;) {
          auto r = s->ReadFrom(b);
          if (!r) {
            if (Is(r.error(), ErrClosedConn())) closed_kind++;
            return;
          }
        }
      });
    }
    // Some traffic keeps readers moving between recv and poll.
    for (int i = 0; i < round % 5; ++i) (void)s->WriteTo(SocketBytes{1}, s->LocalAddr());
    if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(round % 200));
    ASSERT_FALSE(s->Close());
    for (auto& t : readers) t.join();
    ASSERT_EQ(closed_kind.load(), 3) << "round " << round;
  }
}

TEST(TCPSocketTest, StreamRoundTripEOFAndHalfClose) {
  Pair p = ConnectedTCP();
  EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());
  EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());
  SocketBytes big(1 << 20, 5);
  std::thread writer([&] {
    ASSERT_EQ(*p.client->Write(big), big.size());
    ASSERT_FALSE(p.client->CloseWrite());
  });
  size_t total = 0;
  SocketBytes buf(65536);
  for (;;) {
    auto n = p.server->Read(buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrEOF())) << n.error().text();
      break;
    }
    total += *n;
  }
  writer.join();
  EXPECT_EQ(total, big.size());
  // The other direction still works after the client's half close.
  ASSERT_TRUE(p.server->Write(SocketBytes{1, 2, 3}));
  auto back = p.client->Read(buf);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, 3u);
}

TEST(TCPSocketTest, DialFailures) {
  // A port nobody listens on: the listener is closed before the dial.
  auto l = *ListenTCP("tcp4", Addr::TCP(IPAddr::V4(127, 0, 0, 1), 0));
  const Addr target = l->LocalAddr();
  ASSERT_FALSE(l->Close());
  auto refused = DialTCP(Context::Background(), "tcp4", std::nullopt, target);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsErrno(refused.error(), ECONNREFUSED)) << refused.error().text();
  EXPECT_EQ(ErrnoName(*ErrnoOf(refused.error())), "ECONNREFUSED");
  EXPECT_TRUE(Is(refused.error(), ErrNetwork()));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel(Error());
  auto cancelled = DialTCP(ctx, "tcp4", std::nullopt, target);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), ErrCancelled())) << cancelled.error().text();
}

// A loopback listener that never accepts, its one-place queue full: the
// kernel drops every further SYN, so a dial to it gets no answer at all.
class SilentListener {
 public:
  SilentListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      return;
    }
    port_ = ntohs(sin.sin_port);
    // Connections complete until the queue is full; the first that does
    // not within a while shows that SYNs are dropped.
    for (int i = 0; i < 8; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 500) == 0) {
        silent_ = true;
        return;
      }
    }
  }
  ~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  bool silent() const { return silent_; }
  Addr addr() const { return Addr::TCP(IPAddr::V4(127, 0, 0, 1), port_); }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  bool silent_ = false;
  std::vector<int> fillers_;
};

// A dial that gets no answer ends at its context's deadline, or at once when
// the context is cancelled while it waits.
TEST(TCPSocketTest, DialToASilentListenerEndsAtItsDeadlineAndOnCancellation) {
  SilentListener listener;
  ASSERT_TRUE(listener.silent()) << "the listener's queue never filled";
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
    const auto start = std::chrono::steady_clock::now();
    auto dialed = DialTCP(ctx, "tcp4", std::nullopt, listener.addr());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    cancel(Error());
    ASSERT_FALSE(dialed.has_value()) << "a silent listener accepted";
    EXPECT_TRUE(Is(dialed.error(), ErrTimeout())) << dialed.error().text();
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 5s);
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      cancel(Error());
    });
    const auto start = std::chrono::steady_clock::now();
    auto dialed = DialTCP(ctx, "tcp4", std::nullopt, listener.addr());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(dialed.has_value()) << "a silent listener accepted";
    EXPECT_TRUE(Is(dialed.error(), ErrCancelled())) << dialed.error().text();
    EXPECT_LT(elapsed, 5s);
  }
}

TEST(SocketTest, ControlRunsWithTheDescriptorUntilClosed) {
  auto s = *ListenUDP("udp4", Addr::UDP(IPAddr::V4(127, 0, 0, 1), 0));
  int seen = -1;
  EXPECT_FALSE(s->Control([&](int fd) {
    seen = fd;
    return Error();
  }));
  EXPECT_GE(seen, 0);
  ASSERT_FALSE(s->Close());
  EXPECT_TRUE(Is(s->Control([](int) { return Error(); }), ErrClosedConn()));
}

// A dialer given a lookup asks it instead of its resolver and reports
// through its trace whether the answer joined a lookup already running.
TEST(DialerTest, LookupHookAnswersAndItsCoalescedFlagIsTraced) {
  auto listener = ListenTCP("tcp4", Addr::TCP(Loopback(4), 0));
  ASSERT_TRUE(listener.has_value());
  const std::string port = std::to_string((*listener)->LocalAddr().port);
  struct Case {
    const char* name;
    Result<DialLookup> answer;
    bool connects;
    const char* traced;
  };
  const Case cases[] = {
      {"joined a running lookup", DialLookup{{Loopback(4)}, true}, true, "1 coalesced"},
      {"asked on its own", DialLookup{{Loopback(4)}, false}, true, "1"},
      {"the lookup failed", Fail(NewError("lookup refused")), false, "0 failed"},
      // An answer without addresses is a failure, never a dial to nothing.
      {"an empty answer", DialLookup{{}, true}, false, "0 coalesced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked, traced;
    DialerOptions options;
    options.lookup = [&](const Context&, std::string_view network, std::string_view host) {
      asked.push_back(std::string(network) + " " + std::string(host));
      return c.answer;
    };
    options.trace.lookup_done = [&](std::string_view, const std::vector<IPAddr>& addrs, const Error& err,
                                    bool coalesced) {
      traced.push_back(std::to_string(addrs.size()) + (err ? " failed" : "") + (coalesced ? " coalesced" : ""));
    };
    auto conn = StdNet().CreateDialer(options)->Dial("tcp4", "relay.test:" + port);
    EXPECT_EQ(conn.has_value(), c.connects) << (conn ? "" : conn.error().text());
    if (!conn) {
      EXPECT_FALSE(conn.error().text().empty());
    }
    EXPECT_EQ(asked, std::vector<std::string>{"ip4 relay.test"});
    EXPECT_EQ(traced, std::vector<std::string>{c.traced});
  }
}

// Sockets served by the process's one input thread: every datagram reaches
// its watcher, in order, the input thread serves many sockets, and once
// StopWatching (or Close, then StopWatching) has returned nothing more is
// read; Close still frees the port.
TEST(UDPSocketTest, WatchedSocketsDeliverInOrderAndStopPromptly) {
  constexpr int kSockets = 8;
  constexpr int kPerSocket = 200;
  struct Watched {
    std::shared_ptr<UDPSocket> socket;
    std::mutex mu;
    std::vector<int> seen;  // guarded by mu
    std::atomic<bool> stopped{false};
    std::atomic<int> after_stop{0};
  };
  std::vector<std::unique_ptr<Watched>> watched;
  auto sender = ListenUDP("udp4", Addr::UDP(Loopback(4), 0));
  ASSERT_TRUE(sender);
  for (int i = 0; i < kSockets; ++i) {
    auto w = std::make_unique<Watched>();
    auto s = ListenUDP("udp4", Addr::UDP(Loopback(4), 0));
    ASSERT_TRUE(s);
    w->socket = *s;
    Watched* raw = w.get();
    ASSERT_TRUE(w->socket
                    ->WatchReadable([raw] {
                      if (raw->stopped.load()) raw->after_stop.fetch_add(1);
                      uint8_t buf[64];
                      for (;;) {
                        auto got = raw->socket->TryReadFrom(buf);
                        if (!got || !*got) return;
                        int v;
                        std::memcpy(&v, buf, sizeof v);
                        std::lock_guard lock(raw->mu);
                        raw->seen.push_back(v);
                      }
                    })
                    .ok());
    // One watch at a time.
    EXPECT_FALSE(w->socket->WatchReadable([] {}).ok());
    watched.push_back(std::move(w));
  }
  for (int n = 0; n < kPerSocket; ++n) {
    for (auto& w : watched) {
      // The kernel's receive buffer holds far more than one round.
      ASSERT_TRUE((*sender)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(&n), sizeof n), w->socket->LocalAddr()));
    }
  }
  for (auto& w : watched) {
    ASSERT_TRUE(PollUntilFor([&] {
      std::lock_guard lock(w->mu);
      return w->seen.size() == kPerSocket;
    }));
    std::lock_guard lock(w->mu);
    for (int n = 0; n < kPerSocket; ++n) EXPECT_EQ(w->seen[n], n);
  }
  // Half stop watching and stay open, half close; neither is called again.
  for (int i = 0; i < kSockets; ++i) {
    if (i % 2 == 0) {
      watched[i]->socket->StopWatching();
    } else {
      ASSERT_TRUE(watched[i]->socket->Close().ok());
      watched[i]->socket->StopWatching();
    }
    watched[i]->stopped.store(true);
  }
  // Datagrams to the open ones wait unread; by the time a later socket's
  // datagram is served, a watch left behind would have been called.
  for (int i = 0; i < kSockets; i += 2) {
    ASSERT_TRUE((*sender)->WriteTo(SocketBytes{1, 2, 3, 4}, watched[i]->socket->LocalAddr()));
  }
  // A socket watched afterwards is still served: the input thread goes on.
  auto late = ListenUDP("udp4", Addr::UDP(Loopback(4), 0));
  ASSERT_TRUE(late);
  std::atomic<int> late_reads{0};
  ASSERT_TRUE((*late)->WatchReadable([&] {
    uint8_t buf[16];
    while (true) {
      auto got = (*late)->TryReadFrom(buf);
      if (!got || !*got) return;
      late_reads.fetch_add(1);
    }
  }).ok());
  ASSERT_TRUE((*sender)->WriteTo(SocketBytes{9}, (*late)->LocalAddr()));
  ASSERT_TRUE(PollUntilFor([&] { return late_reads.load() == 1; }));
  ASSERT_TRUE((*late)->Close().ok());
  (*late)->StopWatching();
  for (auto& w : watched) EXPECT_EQ(w->after_stop.load(), 0);
  for (int i = 0; i < kSockets; i += 2) EXPECT_TRUE(watched[i]->socket->Close().ok());
  // A closed watched socket gave its port back.
  for (int i = 1; i < kSockets; i += 2) {
    auto again = ListenUDP("udp4", watched[i]->socket->LocalAddr());
    EXPECT_TRUE(again) << again.error().text();
  }
}

}  // namespace
}  // namespace brindlex::net
