// Remote passive ICE-TCP candidates and the network monitor.
#include <gtest/gtest.h>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/testing/hooked_net.h"
#include "core/net/tcp_socket.h"

namespace brindlex::ice {
namespace {

using std::chrono::seconds;

// Restricts gathering to the interface named "lo", so the tests see loopback addresses only. The
// result is dereferenced even if the expectation fails, so a bad configuration ends the test
// there.
std::shared_ptr<Agent> LoopbackAgent(std::shared_ptr<net::Net> network, std::vector<NetworkType> types,
                                     bool disable_active_tcp) {
  AgentConfig config;
  config.Net = std::move(network);
  config.IncludeLoopback = true;
  config.InterfaceFilter = [](const std::string& name) { return name == "lo"; };
  config.NetworkTypes = std::move(types);
  config.DisableActiveTCP = disable_active_tcp;
  auto made = newAgentFromConfig(&config, {});
  EXPECT_TRUE(made.has_value());
  return *made;
}

// Adds a passive TCP remote and checks whether the agent creates an active local candidate that
// really connects to it. The cases vary the two settings that decide this: the wanted network
// types and the active-TCP switch.
TEST(PassiveTCPRemoteTest, DialsFromEachLocalAddressOfItsFamily) {
  struct Case {
    const char* name;
    std::vector<NetworkType> types;
    bool disable_active_tcp;
    bool dials;
  };
  // An empty type list stands for all types, so it must dial just as an explicit TCP4 entry does.
  // The last two rows must not dial, each for a different reason.
  const Case cases[] = {
      {"tcp4 wanted", {NetworkType::kTCP4}, false, true},
      {"all types (empty list)", {}, false, true},
      {"active TCP disabled", {NetworkType::kTCP4}, true, false},
      {"only udp4 wanted", {NetworkType::kUDP4}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto network = std::make_shared<testing::HookedNet>();
    // Port 0 lets the system pick a free port, read back below for the candidate line. The
    // listener has to exist before the remote is added, or the agent's dial would be refused.
    auto listener = network->ListenTCP("tcp4", net::Addr::TCP(net::IPAddr::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(listener.has_value());
    auto agent = LoopbackAgent(network, c.types, c.disable_active_tcp);
    const uint16_t port = (*listener)->LocalAddr().port;
    auto remote = UnmarshalCandidate("1 1 tcp 1000 127.0.0.1 " + std::to_string(port) + " typ host tcptype passive");
    ASSERT_TRUE(remote.has_value());
    ASSERT_TRUE(agent->AddRemoteCandidate(*remote).ok());
    // Admission is asynchronous: wait until the remote is in the table.
    bool admitted = false;
    // Waits up to 2000 rounds of 5 ms, about 10 s. The table is read inside the agent's loop
    // because the loop changes it. Waiting matters most for the cases that don't dial: before
    // admission, empty tables would prove nothing.
    for (int i = 0; i < 2000 && !admitted; ++i) {
      ASSERT_TRUE(agent->run(Context::Background(), [&] {
        admitted = !agent->remoteCandidates[NetworkType::kTCP4].empty();
      }).ok());
      if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(admitted);
    // Copied out in one loop task, so candidates and pair count belong to the same moment and can
    // be checked outside the loop.
    std::vector<std::shared_ptr<Candidate>> locals;
    size_t pairs = 0;
    ASSERT_TRUE(agent->run(Context::Background(), [&] {
      locals = agent->localCandidates[NetworkType::kTCP4];
      pairs = agent->checklist.size();
    }).ok());
    if (!c.dials) {
      EXPECT_TRUE(locals.empty());
      EXPECT_EQ(pairs, 0u);
      agent->Close();
      continue;
    }
    ASSERT_EQ(locals.size(), 1u);  // one loopback address
    EXPECT_EQ(locals[0]->TCPType(), TCPType::kActive);
    EXPECT_EQ(locals[0]->Address(), "127.0.0.1");
    // The candidate must carry the port its socket is really bound to; the comparison with the
    // accepted connection below relies on it.
    EXPECT_NE(locals[0]->Port(), 0);
    EXPECT_EQ(pairs, 1u);
    // The active candidate's stream reaches the passive side.
    auto* tcp_listener = dynamic_cast<net::TCPListenerSocket*>(listener->get());
    ASSERT_NE(tcp_listener, nullptr);
    // The deadline turns a dial that never arrives into a failure after 20 s instead of a hang.
    ASSERT_TRUE(tcp_listener->SetDeadline(net::DeadlineIn(seconds(20))).ok());
    auto accepted = tcp_listener->AcceptTCP();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
    // The port seen by the listener ties the accepted stream to this very candidate, not merely to
    // some connection.
    EXPECT_EQ((*accepted)->RemoteAddr().port, locals[0]->Port());
    agent->Close();
  }
}

// A link-local address is ambiguous without its interface zone, so a remote lacking one borrows
// the zone of the local address it is dialed from.
TEST(PassiveTCPRemoteTest, LinkLocalRemoteTakesTheLocalZone) {
  const auto ip = [](const char* text) { return *net::IPAddr::Parse(text); };
  struct Case {
    const char* remote;
    const char* local;
    const char* dial;
  };
  // In row order: a missing zone is filled in, an existing zone wins over the local one, and
  // link-local multicast is treated alike. A global remote takes no zone, a local address without
  // a zone has none to give, and IPv4 is unchanged.
  const Case cases[] = {
      {"fe80::1", "fe80::2%eth0", "fe80::1%eth0"},
      {"fe80::1%eth1", "fe80::2%eth0", "fe80::1%eth1"},
      {"ff02::1", "fe80::2%eth0", "ff02::1%eth0"},
      {"2001:db8::1", "fe80::2%eth0", "2001:db8::1"},
      {"fe80::1", "2001:db8::2", "fe80::1"},
      {"192.0.2.1", "192.0.2.2", "192.0.2.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(remoteDialIPForLocalInterface(ip(c.remote), ip(c.local)).String(), c.dial);
  }
}

// A network whose interface list the test changes.
class ChangingNet : public testing::HookedNet {
 public:
  // Returns a copy under the lock, so the agent may ask from another thread while the test swaps
  // the list.
  Result<std::vector<net::Interface>> Interfaces() override {
    std::lock_guard lock(mu_);
    return interfaces_;
  }
  // Replaces the whole list with one interface holding exactly these addresses, so leaving one out
  // makes it vanish. Each text must parse, since the result is dereferenced unchecked. The
  // interface is up and not loopback.
  void Set(std::vector<std::string> addresses) {
    net::Interface iface;
    iface.index = 7;
    iface.name = "test0";
    iface.flags = net::kFlagUp | net::kFlagMulticast;
    for (const auto& a : addresses) iface.addrs.push_back(net::IPNet{*net::IPAddr::Parse(a), 24});
    std::lock_guard lock(mu_);
    interfaces_ = {iface};
  }

 private:
  std::mutex mu_;
  std::vector<net::Interface> interfaces_;
};

// Steps the address list through appearing, unchanged, growing, shrinking and regrowing, calling
// detectNetworkChanges() after each. Only a step that brings an unknown address may return true.
TEST(NetworkMonitorTest, OnlyANewAddressCountsAsAChange) {
  auto network = std::make_shared<ChangingNet>();
  network->Set({"192.0.2.1"});
  auto logs = std::make_shared<net::CapturingLoggerFactory>();
  auto made = NewAgentWithOptions({WithNet(network), WithLoggerFactory(logs), WithNetworkTypes({NetworkType::kUDP4}),
                                   WithMulticastDNSMode(MulticastDNSMode::kDisabled)});
  ASSERT_TRUE(made.has_value());
  auto agent = *made;
  EXPECT_EQ(agent->continualGatheringPolicy, ContinualGatheringPolicy::kGatherOnce);
  EXPECT_TRUE(agent->detectNetworkChanges());  // from nothing known
  EXPECT_FALSE(agent->detectNetworkChanges());
  network->Set({"192.0.2.1", "192.0.2.2"});
  EXPECT_TRUE(agent->detectNetworkChanges());
  network->Set({"192.0.2.2"});  // one vanished: silently forgotten
  EXPECT_FALSE(agent->detectNetworkChanges());
  // The first address counts as new again because its disappearance in the previous step removed
  // it from the known set.
  network->Set({"192.0.2.1", "192.0.2.2"});
  EXPECT_TRUE(agent->detectNetworkChanges());
  int new_lines = 0;
  for (const auto& line : logs->Lines()) new_lines += line.text.starts_with("New IP address detected: ") ? 1 : 0;
  // Three lines for two distinct addresses: the first at the start, the second when it was added,
  // and the first again on its return.
  EXPECT_EQ(new_lines, 3);
  agent->Close();
}

}  // namespace
}  // namespace brindlex::ice
