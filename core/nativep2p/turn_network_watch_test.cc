/*
 * Checks how the default route is read and how a network change is noticed, first with shell
 * scripts playing the route tool and then with real interfaces changed through ip(8). The tests
 * that alter interfaces call IsolateNetwork first and skip when it gives an error. Their steps
 * build on each other: links come up before addresses are added, and addresses before routes. The
 * last test runs the watch on its own thread and shares two counters with it under one mutex.
 */
#include "core/nativep2p/turn_network_watch.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "build_settings/nativep2p_tools.h"
#include "core/stun/testing/coturn.h"

namespace brindlex::nativep2p {
namespace {

using namespace std::chrono_literals;

// Runs a command of ip(8) in the calling thread's namespace.
Error Ip(const std::string& args) {
  // The command's output is dropped, so the arguments in the error are what tells a failing step.
  // An Error tests true when it holds a failure, hence ASSERT_FALSE(Ip(...)) for a step that must
  // succeed.
  if (std::system(("ip " + args + " >/dev/null 2>&1").c_str()) != 0) return NewError("ip " + args + " failed");
  return {};
}

TEST(TurnRouteTest, RouteLines) {
  EXPECT_EQ(darwinTURNRoute("   route to: default\n    gateway: 10.0.0.1\n  interface: en0\n  flags: <UP>"),
            (std::vector<std::string>{"gateway: 10.0.0.1", "interface: en0"}));
  EXPECT_EQ(darwinTURNRoute(""), std::vector<std::string>{});
  // The carriage return and the tab are trimmed as well, the order is that of the output and not
  // gateway first, and the colons inside the IPv6 address survive.
  EXPECT_EQ(darwinTURNRoute("interface: en1\r\n\tgateway: fe80::1%en1"),
            (std::vector<std::string>{"interface: en1", "gateway: fe80::1%en1"}));
}

TEST(TurnRouteTest, ToolsThatFailOrHang) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/turn-route-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = dir + "/" + name;
    // The stream is a temporary, closed at the end of this statement; a script still open for
    // writing could not be executed.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  };
  // The gateway line was printed, but exit status 3 makes the whole output count for nothing.
  EXPECT_EQ(defaultTURNRouteWith(Context::Background(), script("fails", "echo 'gateway: 1.2.3.4'; exit 3")),
            std::vector<std::string>{"no-default"});
  const auto start = std::chrono::steady_clock::now();
  // exec turns the shell itself into sleep, so the tool has no child that could outlive it.
  EXPECT_EQ(defaultTURNRouteWith(Context::Background(), script("hangs", "echo 'gateway: 1.2.3.4'; exec sleep 30")),
            std::vector<std::string>{"no-default"});
  // 20 s lies far above the 500 ms limit, for slow machines, but below the 30 s sleep, so passing
  // proves the tool was cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // A tool that cannot be run gives an empty list, kept apart from "no-default".
  EXPECT_EQ(defaultTURNRouteWith(Context::Background(), dir + "/missing"), std::vector<std::string>{});
  EXPECT_EQ(defaultTURNRouteWith(Context::Background(), script("ok", "echo '  gateway: 1.2.3.4'; echo ' x: y'")),
            std::vector<std::string>{"gateway: 1.2.3.4"});
  std::filesystem::remove_all(dir);
}

TEST(TurnRouteTest, StandInReadsTheDefaultRoute) {
  if (Error err = stun::testing::IsolateNetwork()) GTEST_SKIP() << err.text();
  EXPECT_EQ(defaultTURNRoute(Context::Background()), std::vector<std::string>{"no-default"});
  // The baseline without links or routes, compared with the fingerprint at the end of the test.
  const Result<std::string> without = turnNetworkFingerprint(Context::Background());
  ASSERT_TRUE(without.has_value());
  ASSERT_FALSE(Ip("link add tw0 type veth peer name tw1"));
  ASSERT_FALSE(Ip("link set tw1 up"));
  ASSERT_FALSE(Ip("link set tw0 up"));
  ASSERT_FALSE(Ip("addr add 10.66.0.2/24 dev tw0"));
  ASSERT_FALSE(Ip("route add default via 10.66.0.1 dev tw0"));
  EXPECT_EQ(defaultTURNRoute(Context::Background()),
            (std::vector<std::string>{"gateway: 10.66.0.1", "interface: tw0"}));
  EXPECT_NE(*turnNetworkFingerprint(Context::Background()), *without);
}

// Default routes that are not one IPv4 next hop: each next hop of a
// multipath route gives its gateway and interface, and an IPv6-only network
// has its IPv6 default route; an IPv4 default still comes first.
TEST(TurnRouteTest, StandInReadsMultipathAndIPv6OnlyDefaults) {
  if (Error err = stun::testing::IsolateNetwork()) GTEST_SKIP() << err.text();
  for (const char* pair : {"tw", "tx"}) {
    ASSERT_FALSE(Ip(std::string("link add ") + pair + "0 type veth peer name " + pair + "1"));
    ASSERT_FALSE(Ip(std::string("link set ") + pair + "1 up"));
    ASSERT_FALSE(Ip(std::string("link set ") + pair + "0 up"));
  }
  // nodad skips duplicate address detection, so the IPv6 addresses are usable at once instead of
  // tentative for a while.
  for (const char* step : {"addr add 10.66.0.2/24 dev tw0", "addr add 10.67.0.2/24 dev tx0",
                           "-6 addr add fd66::2/64 dev tw0 nodad", "-6 addr add fd67::2/64 dev tx0 nodad"}) {
    ASSERT_FALSE(Ip(step));
  }
  struct Case {
    std::string name;
    std::vector<std::string> setup, teardown, want;
  } cases[] = {
      {"IPv4 multipath",
       {"route add default nexthop via 10.66.0.1 dev tw0 nexthop via 10.67.0.1 dev tx0"},
       {"route del default"},
       {"gateway: 10.66.0.1", "interface: tw0", "gateway: 10.67.0.1", "interface: tx0"}},
      {"IPv6 only", {"-6 route add default via fd66::1 dev tw0"}, {"-6 route del default"},
       {"gateway: fd66::1", "interface: tw0"}},
      {"IPv6 only, multipath",
       {"-6 route add default nexthop via fd66::1 dev tw0 nexthop via fd67::1 dev tx0"},
       {"-6 route del default"},
       {"gateway: fd66::1", "interface: tw0", "gateway: fd67::1", "interface: tx0"}},
      {"IPv4 before IPv6",
       {"-6 route add default via fd67::1 dev tx0", "route add default via 10.66.0.1 dev tw0"},
       {"route del default", "-6 route del default"},
       {"gateway: 10.66.0.1", "interface: tw0"}},
  };
  // Each case must remove its own routes, as the next one starts from none. The last case adds the
  // IPv6 route first, so getting the IPv4 one shows precedence and not order of insertion.
  for (const Case& c : cases) {
    for (const std::string& step : c.setup) ASSERT_FALSE(Ip(step)) << c.name;
    EXPECT_EQ(defaultTURNRoute(Context::Background()), c.want) << c.name;
    for (const std::string& step : c.teardown) ASSERT_FALSE(Ip(step)) << c.name;
  }
  EXPECT_EQ(defaultTURNRoute(Context::Background()), std::vector<std::string>{"no-default"});
}

TEST(TurnNetworkWatchTest, AddressAddedInANamespaceIsReported) {
  if (Error err = stun::testing::IsolateNetwork()) GTEST_SKIP() << err.text();
  // No link-local address appears on its own while the test watches.
  ASSERT_FALSE(Ip("link add tw0 type veth peer name tw1"));
  for (const char* link : {"tw0", "tw1"}) {
    // Set before the link goes up, because that is when the kernel would generate the address.
    ASSERT_FALSE(Ip(std::string("link set ") + link + " addrgenmode none"));
    ASSERT_FALSE(Ip(std::string("link set ") + link + " up"));
  }

  std::mutex mu;
  std::condition_variable changed;
  int fingerprints = 0;
  int changes = 0;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread watch([&, ctx = ctx] {
    watchTURNNetwork(
        ctx, kTURNWatchPeriod, [] { return true; },
        [&] {
          std::lock_guard<std::mutex> lock(mu);
          ++changes;
          changed.notify_all();
        },
        [&](const Context& c) {
          // Taken before locking, so the test thread is not held up while the route tool runs.
          Result<std::string> fingerprint = turnNetworkFingerprint(c);
          std::lock_guard<std::mutex> lock(mu);
          ++fingerprints;
          changed.notify_all();
          return fingerprint;
        });
  });
  {
    // Two observations of an unchanged network: the first is only remembered.
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return fingerprints >= 2; }));
    EXPECT_EQ(changes, 0);
  }
  // Added only after a fingerprint was remembered; an address present from the start would belong
  // to the baseline and not be reported.
  ASSERT_FALSE(Ip("addr add 10.66.0.2/24 dev tw0"));
  const auto added = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return changes >= 1; }));
  }
  // Reported at the next tick: about 2 s, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - added, 30s);
  cancel(Error());
  watch.join();
  // The join makes this read valid without the lock. One is exact: the new fingerprint is
  // remembered once reported, so later ticks find no difference.
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace brindlex::nativep2p
