/*
 * Runs MdnsConn over real sockets in two Linux network namespaces, so multicast crosses an actual
 * link. The fixture builds the two hosts before each test and skips the test if that fails. OpenIn
 * opens a connection inside one host through RunIn, and the connection keeps working there after
 * the thread that opened it has ended. Tests query from host a, send raw datagrams or occupy the
 * port, and check the addresses, errors and captured log lines.
 */
#include "core/stun/mdns_conn.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/net/errors.h"
#include "core/net/std_net.h"
#include "core/net/udp_socket.h"

namespace brindlex::stun {
namespace {

using namespace std::chrono_literals;

// Two network namespaces joined by one veth link (10.79.0.1 and 10.79.0.2),
// made for this test process and deleted afterwards. Needs root.
class TwoHosts {
 public:
  // The process id keeps test processes that run at the same time from sharing namespace names.
  TwoHosts() : a_("brx-mdns-a-" + std::to_string(getpid())), b_("brx-mdns-b-" + std::to_string(getpid())) {}
  ~TwoHosts() {
    // Runs after a failed Create as well, when a namespace may not exist, so errors are hidden and
    // ignored.
    for (const auto& ns : {a_, b_}) Run("ip netns del " + ns + " 2>/dev/null");
  }

  Error Create() {
    if (geteuid() != 0) return NewError("namespaces need root");
    // The order matters: both namespaces must exist before the link that spans them, and the link
    // before its addresses. The first failing command stops the list, and the destructor removes
    // what was made.
    for (const std::string& cmd : {
             "ip netns add " + a_,
             "ip netns add " + b_,
             "ip -n " + a_ + " link add eth0 type veth peer name eth0 netns " + b_,
             "ip -n " + a_ + " addr add 10.79.0.1/24 dev eth0",
             "ip -n " + b_ + " addr add 10.79.0.2/24 dev eth0",
             "ip -n " + a_ + " link set eth0 up",
             "ip -n " + b_ + " link set eth0 up",
             "ip -n " + a_ + " link set lo up",
             "ip -n " + b_ + " link set lo up",
         }) {
      if (Error err = Run(cmd)) return err;
    }
    return {};
  }

  // Runs fn on a thread inside host "a" or "b"; sockets it opens and threads
  // it starts stay there.
  void RunIn(char host, const std::function<void()>& fn) const {
    // setns changes only the calling thread, so a separate one is used and the test's own thread
    // stays in its namespace. A failed ASSERT here leaves just this lambda; the caller goes on
    // without fn having run.
    std::thread t([&] {
      const int fd = open(("/run/netns/" + (host == 'a' ? a_ : b_)).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      fn();
    });
    t.join();
  }

 private:
  static Error Run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) return NewError("command failed: " + cmd);
    return {};
  }

  std::string a_;
  std::string b_;
};

// Must run inside RunIn to see a test host's links, since it lists the calling thread's namespace.
// A failed listing gives an empty list.
std::vector<net::Interface> LinkInterfaces() {
  std::vector<net::Interface> out;
  const auto all = net::ListInterfaces();
  if (!all) return out;
  for (const auto& iface : *all) {
    if (!iface.Has(net::kFlagLoopback)) out.push_back(iface);
  }
  return out;
}

class MdnsConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Error err = hosts_.Create()) GTEST_SKIP() << err.text();
  }

  // Returns null if opening failed, because the ASSERT inside the lambda cannot stop the test;
  // callers check the pointer themselves.
  std::shared_ptr<MdnsConn> OpenIn(char host, std::string local_name,
                                   std::shared_ptr<net::LoggerFactory> logs = nullptr) {
    std::shared_ptr<MdnsConn> conn;
    hosts_.RunIn(host, [&] {
      auto opened = MdnsConn::Open({.network = std::make_shared<net::StdNet>(),
                                    .interfaces = LinkInterfaces(),
                                    .ipv4 = true,
                                    .ipv6 = true,
                                    .local_name = std::move(local_name),
                                    .logger_factory = std::move(logs)});
      ASSERT_TRUE(opened) << opened.error().text();
      conn = *opened;
    });
    return conn;
  }

  TwoHosts hosts_;
};

const std::string kName = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b.local";

TEST_F(MdnsConnTest, QueryInOneHostResolvesTheNamePublishedInTheOther) {
  auto responder = OpenIn('b', kName);
  // A second socket on the same port, as a system responder would hold.
  auto neighbour = OpenIn('b', "");
  auto querier = OpenIn('a', "");
  ASSERT_TRUE(responder && neighbour && querier);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  // Upper case and a trailing dot check that Key maps the question to the published spelling.
  auto addr = querier->Query(ctx, "1B4E28BA-2fa1-4d3b-a3f5-ef19b5a7633b.local.");
  ASSERT_TRUE(addr) << addr.error().text();
  EXPECT_EQ(*addr, net::IPAddr::V4(10, 79, 0, 2));
  // An Error converts to true when it holds a failure, so EXPECT_FALSE expects Close to succeed.
  EXPECT_FALSE(responder->Close());
  EXPECT_FALSE(neighbour->Close());
  EXPECT_FALSE(querier->Close());
}

// Anyone on the link may send the mDNS port a datagram of any size: the
// responder drops it and goes on answering.
TEST_F(MdnsConnTest, OversizedDatagramsLeaveTheResponderAnswering) {
  auto responder = OpenIn('b', kName);
  auto querier = OpenIn('a', "");
  ASSERT_TRUE(responder && querier);
  hosts_.RunIn('a', [] {
    auto sock = *net::ListenUDP("udp4", std::nullopt);
    // 65000 bytes fit in one UDP datagram but not in the 9000-byte read buffer, so each takes the
    // oversized branch of ReadGoesOn.
    const std::vector<uint8_t> big(65000, 0xff);
    for (int i = 0; i < 3; ++i) (void)sock->WriteTo(big, net::Addr::UDP(net::IPAddr::V4(10, 79, 0, 2), kMdnsPort));
    (void)sock->Close();
  });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto addr = querier->Query(ctx, kName);
  ASSERT_TRUE(addr) << addr.error().text();
  EXPECT_EQ(*addr, net::IPAddr::V4(10, 79, 0, 2));
  EXPECT_FALSE(responder->Close());
  EXPECT_FALSE(querier->Close());
}

TEST_F(MdnsConnTest, UnansweredQueryEndsWithItsContext) {
  auto responder = OpenIn('b', kName);
  auto querier = OpenIn('a', "");
  ASSERT_TRUE(responder && querier);
  // 300 ms is less than the one-second query interval, so a single round of queries goes out
  // before the context ends.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto addr = querier->Query(ctx, "other.local");
  ASSERT_FALSE(addr);
  EXPECT_TRUE(Is(addr.error(), ErrTimeout())) << addr.error().text();
  EXPECT_FALSE(querier->Close());
  auto [later, cancel_later] = Context::WithTimeout(Context::Background(), 1s);
  // The name is published and the context has time left, so only the closed state explains this
  // error.
  EXPECT_TRUE(Is(querier->Query(later, kName).error(), ErrClosed()));
}

TEST_F(MdnsConnTest, UndecodablePacketsAreLoggedAtARate) {
  auto logs = std::make_shared<net::CapturingLoggerFactory>();
  auto conn = OpenIn('b', kName, logs);
  ASSERT_TRUE(conn);
  hosts_.RunIn('a', [] {
    auto sock = *net::ListenUDP("udp4", std::nullopt);
    // Three bytes are fewer than the 12-byte DNS header, so DecodeDns rejects each packet.
    for (int i = 0; i < 3; ++i) {
      (void)sock->WriteTo(std::vector<uint8_t>{1, 2, 3}, net::Addr::UDP(net::IPAddr::V4(10, 79, 0, 2), kMdnsPort));
    }
    (void)sock->Close();
  });
  int lines = 0;
  // Polls for up to 2 seconds (40 times 50 ms) until the first line shows.
  for (int i = 0; i < 40 && lines == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    for (const auto& line : logs->Lines()) lines += line.text.starts_with("failed to parse mDNS packet") ? 1 : 0;
  }
  // Gives surplus lines time to appear before the count is taken anew.
  std::this_thread::sleep_for(100ms);
  lines = 0;
  for (const auto& line : logs->Lines()) {
    if (line.text.starts_with("failed to parse mDNS packet")) {
      ++lines;
      EXPECT_EQ(line.level, net::LogLevel::kWarn);
    }
  }
  EXPECT_EQ(lines, 1);
  EXPECT_FALSE(conn->Close());
}

// A port held without sharing refuses the IPv4 socket: that is logged at
// warning, the IPv6 socket still serves, and with IPv4 alone Open fails.
TEST_F(MdnsConnTest, SocketThatCannotOpenIsLoggedNotHidden) {
  hosts_.RunIn('b', [] {
    // Stays open across both Open calls, so each meets the occupied IPv4 port.
    auto holder = net::ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(0, 0, 0, 0), kMdnsPort));
    ASSERT_TRUE(holder) << holder.error().text();
    auto logs = std::make_shared<net::CapturingLoggerFactory>();
    auto both = MdnsConn::Open({.network = std::make_shared<net::StdNet>(), .interfaces = LinkInterfaces(),
                                .ipv4 = true, .ipv6 = true, .local_name = "", .logger_factory = logs});
    ASSERT_TRUE(both) << both.error().text();
    bool warned = false;
    for (const auto& line : logs->Lines()) {
      warned |= line.level == net::LogLevel::kWarn && line.text.starts_with("Failed to open the mDNS socket over IPv4: ");
    }
    EXPECT_TRUE(warned);
    EXPECT_FALSE((*both)->Close());
    auto v4_only = MdnsConn::Open({.network = std::make_shared<net::StdNet>(), .interfaces = LinkInterfaces(),
                                   .ipv4 = true, .ipv6 = false, .local_name = "", .logger_factory = logs});
    EXPECT_FALSE(v4_only);
    (void)(*holder)->Close();
  });
}

}  // namespace
}  // namespace brindlex::stun
