/*
 * These tests run Resolver without a working DNS server. Literals must be answered locally, a
 * loopback socket that never replies keeps lookups waiting until their context is cancelled or
 * times out, and a failing dial hook must show through in the final error. The checks go by error
 * kind, and for the hook also by text, since callers tell these outcomes apart that way.
 */
#include "core/net/resolver.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/net/errors.h"
#include "core/net/udp_socket.h"

namespace brindlex::net {
namespace {

using namespace std::chrono_literals;

// The failing rows are settled without a query as well: a literal of the wrong family and an empty
// host both give ErrNoSuchHost.
TEST(ResolverTest, LiteralsNeedNoServer) {
  Resolver resolver({.servers = {Addr::UDP(IPAddr::V4(127, 0, 0, 1), 9)}});
  struct Case {
    const char* network;
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"ip", "192.0.2.1", true}, {"ip4", "192.0.2.1", true}, {"ip6", "192.0.2.1", false},
      {"ip6", "2001:db8::1", true}, {"udp4", "2001:db8::1", false}, {"ip", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.host);
    auto got = resolver.LookupIP(Context::Background(), c.network, c.host);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->front(), *IPAddr::Parse(c.host));
    } else {
      EXPECT_TRUE(Is(got.error(), ErrNoSuchHost()));
    }
  }
}

// A server that reads queries and never answers.
struct BlackHole {
  // Port 0 lets the kernel pick a free one. sock must stay declared before resolver, whose
  // initializer reads its address.
  std::shared_ptr<UDPSocket> sock = *ListenUDP("udp4", Addr::UDP(IPAddr::V4(127, 0, 0, 1), 0));
  // An attempt of 5 s outlasts the contexts used below, so it is the context that ends each
  // lookup.
  Resolver resolver{{.servers = {sock->LocalAddr()}, .attempt_timeout = 5s}};
};

TEST(ResolverTest, CancelledLookupReturnsPromptly) {
  BlackHole hole;
  // A cancel ends the wait for the answer: every run returns long before the
  // server's 5 s attempt timeout would have, however loaded the machine.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(30ms);
      // Taken just before the cancel and read only after join, so the measured delay covers the
      // whole wake-up and needs no lock.
      cancelled_at = std::chrono::steady_clock::now();
      cancel(Error());
    });
    auto got = hole.resolver.LookupIP(ctx, "ip4", "slow.test");
    const auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrCancelled())) << got.error().text();
    EXPECT_TRUE(Is(got.error(), ErrDNS()));
    // A cancelled lookup says nothing about whether the name exists, and must not look as if it
    // did.
    EXPECT_FALSE(Is(got.error(), ErrNoSuchHost()));
    EXPECT_LT(returned_at - cancelled_at, 2s);
  }
  // The queries did reach the server.
  std::vector<uint8_t> buf(512);
  // The unread queries still wait in the socket's buffer; the deadline keeps the test from hanging
  // if none arrived.
  hole.sock->SetReadDeadline(DeadlineIn(100ms));
  EXPECT_TRUE(hole.sock->ReadFrom(buf).has_value());
}

TEST(ResolverTest, ContextDeadlineEndsALookup) {
  BlackHole hole;
  auto ctx = Context::WithTimeout(Context::Background(), 50ms).first;
  auto got = hole.resolver.LookupIP(ctx, "ip", "slow.test");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrTimeout())) << got.error().text();
}

// c-ares itself sees only a refused connection here, so finding the hook's text proves that
// LookupIP kept the original error.
TEST(ResolverTest, FailingDialHookIsReported) {
  Resolver resolver({.servers = {Addr::UDP(IPAddr::V4(127, 0, 0, 1), 53)},
                     .dial = [](const Context&, std::string_view, const Addr&) -> Result<std::shared_ptr<Conn>> {
                       return Fail(NewError("interface DNS unavailable"));
                     },
                     .attempt_timeout = 200ms,
                     .attempts = 1});
  auto got = resolver.LookupIP(Context::WithTimeout(Context::Background(), 5s).first, "ip4", "x.test");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text().find("interface DNS unavailable"), std::string::npos) << got.error().text();
  EXPECT_TRUE(Is(got.error(), ErrDNS()));
}

}  // namespace
}  // namespace brindlex::net
