// Phased gathering over a network that implements the phase hooks: families
// one after another in a dual-stack namespace, the standby run released by a
// preferred TURN server that never answers, and a refused allocation as a
// preparation error that blocks the retry after time-out, while server names
// that dnsmasq cannot resolve leave that retry allowed.
#include "core/ice/phase_gather.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/testing/phase_net.h"
#include "core/net/errors.h"
#include "core/net/std_net.h"
#include "core/net/udp_socket.h"
#include "tests/netns/netns.h"

namespace brindlex::ice {
namespace {

using std::chrono::seconds;
using brindlex::testing::netns::Topology;

// This has to be a macro: GTEST_SKIP returns from the function it is written in, so inside a
// helper function it would leave the helper and the test would go on.
#define SKIP_WITHOUT_NAMESPACES() \
  if (!brindlex::testing::netns::Available()) GTEST_SKIP() << "network namespaces need root"

// The credentials are set on the parsed URI because the TURN URI syntax has no place for them.
stun::URI PhaseURL(const std::string& text, std::string user, std::string pass) {
  auto url = stun::ParseURI(text);
  EXPECT_TRUE(url.has_value()) << text;
  url->username = std::move(user);
  url->password = std::move(pass);
  return *url;
}

// The states a control delivered and the candidates its agent announced,
// with waits on both.
struct Observed {
  // One mutex and one condition variable serve both lists, which are filled from callbacks. Those
  // callbacks hold a plain pointer to this object, so the tests declare it before the control and
  // the agent, and it is destroyed after them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PhaseState> states;
  std::vector<std::string> candidates;  // addresses; "" for the end of gathering

  PhaseControl::Callback Callback() {
    return [this](const PhaseState& s) {
      std::lock_guard lock(mu);
      states.push_back(s);
      cv.notify_all();
    };
  }
  // The tests call this before GatherCandidates, so that no announcement is missed.
  void Watch(Agent& agent) {
    agent.OnCandidate([this](const std::shared_ptr<Candidate>& c) {
      std::lock_guard lock(mu);
      candidates.push_back(c ? c->Address() : "");
      cv.notify_all();
    });
  }
  // Waits (bounded) until a delivered state satisfies pred.
  bool WaitState(const std::function<bool(const PhaseState&)>& pred, Duration limit = seconds(30)) {
    std::unique_lock lock(mu);
    // Looks through all states delivered so far, not just the latest, so a state that was soon
    // followed by another still satisfies the wait, even if it came before the call.
    return cv.wait_for(lock, limit, [&] { return std::any_of(states.begin(), states.end(), pred); });
  }
  // Returns a copy taken under the lock, so a test can compare it while announcements continue.
  std::vector<std::string> Candidates() {
    std::lock_guard lock(mu);
    return candidates;
  }
  // Waits (bounded) until the agent announced the end of gathering.
  bool WaitGatheringEnd(Duration limit = seconds(30)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return std::find(candidates.begin(), candidates.end(), "") != candidates.end(); });
  }
};

// Fixes what would make results vary: UDP only, so a family has a single network type, and mDNS
// off, so host candidates show their plain addresses. Loopback is included for the tests that
// gather on 127.0.0.1. A null ip_filter is passed on as it is.
std::shared_ptr<Agent> MakePhaseAgent(const std::shared_ptr<net::Net>& network, std::vector<CandidateType> types,
                                 std::vector<stun::URI> urls, std::function<bool(const net::IPAddr&)> ip_filter) {
  AgentConfig config;
  config.Net = network;
  config.Urls = std::move(urls);
  config.CandidateTypes = std::move(types);
  config.NetworkTypes = {NetworkType::kUDP4, NetworkType::kUDP6};
  config.MulticastDNSMode = MulticastDNSMode::kDisabled;
  config.IPFilter = std::move(ip_filter);
  config.IncludeLoopback = true;
  auto agent = newAgentFromConfig(&config, {});
  EXPECT_TRUE(agent.has_value()) << agent.error().text();
  return agent ? *agent : nullptr;
}

TEST(PhasedGatheringTest, FamiliesOneAfterAnotherInADualStackNamespace) {
  SKIP_WITHOUT_NAMESPACES();
  auto topo = Topology::Create({});
  ASSERT_TRUE(topo.has_value()) << topo.error().text();
  const net::IPAddr v4 = (*topo)->IPv4("a");
  const net::IPAddr v6 = (*topo)->IPv6("a");
  // RunIn yields an error, so false means success. An ASSERT inside the lambda leaves only the
  // lambda, and the rest of the test body still runs.
  ASSERT_FALSE((*topo)->RunIn("a", [&] {
    Observed seen;
    auto network = std::make_shared<testing::PhasedNet>();
    // With false the control stays open after its first family, so family 6 can be staged later;
    // the tests that pass true finish after one family.
    auto control = NewPhaseControl(false, seen.Callback());
    network->Provide(control);
    // The filter lets through one address per family, which also keeps the namespace's loopback
    // out, so the candidate lists below can be compared exactly.
    auto agent = MakePhaseAgent(network, {CandidateType::kHost}, {},
                           [&](const net::IPAddr& ip) { return ip.Unmap() == v4 || ip == v6; });
    ASSERT_TRUE(agent);
    seen.Watch(*agent);
    ASSERT_TRUE(agent->GatherCandidates().ok());

    ASSERT_TRUE(control->Activate(4).ok());
    ASSERT_TRUE(seen.WaitState([](const PhaseState& s) { return s.JobsFinished4 == 1; }));
    // No extra wait is needed: the driver passes the candidate barrier before it counts the family
    // as finished, so the candidate has already been announced.
    EXPECT_EQ(seen.Candidates(), std::vector<std::string>{v4.String()});
    EXPECT_EQ(control->Work().JobsStarted6, 0u);

    // Staged but not released: family 6 waits.
    ASSERT_TRUE(control->Stage(6, true).ok()) << "family 4 had nothing to check, so it is exhausted";
    // Staging alone must not start the job; the counter moves only after Release.
    EXPECT_EQ(control->Work().JobsStarted6, 0u);
    ASSERT_TRUE(control->Release().ok());
    ASSERT_TRUE(seen.WaitState([](const PhaseState& s) { return s.JobsFinished6 == 1 && s.LocalDone; }));
    // The announcements pile up over both families, and there is no "" yet because the control is
    // still open for more work.
    EXPECT_EQ(seen.Candidates(), (std::vector<std::string>{v4.String(), v6.String()}));
    // The family-4 candidate was retired with its family.
    auto locals = agent->GetLocalCandidates();
    ASSERT_TRUE(locals.has_value());
    // Family 4 is retired when family 6 starts, not when family 4 finishes, which is why this is
    // checked only after the second job.
    ASSERT_EQ(locals->size(), 1u);
    EXPECT_EQ((*locals)[0]->Address(), v6.String());

    control->Seal();
    ASSERT_TRUE(seen.WaitState([](const PhaseState& s) { return s.Finished; }));
    // Even a family that has already run is refused once the control is sealed and finished.
    EXPECT_TRUE(Is(control->Stage(4, false), ErrPhaseClosed()));
    // The driver completes gathering after the loop has finished, on the
    // agent's loop: a close before that would refuse the completion.
    EXPECT_TRUE(seen.WaitGatheringEnd()) << "gathering completes once the loop has finished";
    EXPECT_TRUE(agent->GracefulClose().ok());
    EXPECT_EQ(seen.Candidates().back(), "");
  }));
}

TEST(PhasedGatheringTest, SingleFamilyEndsAfterItsFirstFamily) {
  Observed seen;
  auto network = std::make_shared<testing::PhasedNet>();
  // With true the control seals itself: the test never calls Seal, yet waits for a state that is
  // both finished and sealed.
  auto control = NewPhaseControl(true, seen.Callback());
  network->Provide(control);
  const auto loop4 = net::IPAddr::V4(127, 0, 0, 1);
  auto agent = MakePhaseAgent(network, {CandidateType::kHost}, {}, [&](const net::IPAddr& ip) { return ip == loop4; });
  ASSERT_TRUE(agent);
  seen.Watch(*agent);
  ASSERT_TRUE(agent->GatherCandidates().ok());
  ASSERT_TRUE(control->Activate(4).ok());
  ASSERT_TRUE(seen.WaitState([](const PhaseState& s) { return s.Finished && s.Sealed; }));
  EXPECT_TRUE(Is(control->Stage(6, false), ErrPhaseClosed()));
  // PhasedNet offers no gathering preferences, so gatherPreferred takes the plain run and never
  // reaches the wait that marks the primary run as ready.
  EXPECT_FALSE(seen.states.back().PrimaryDone) << "without preferences there is no preferred run";
  EXPECT_TRUE(agent->GracefulClose().ok());
}

// A preferred TURN server that never answers starts the standby run; the
// unanswered allocation is no preparation error.
TEST(PhasedGatheringTest, SilentPreferredTURNReleasesTheStandbyRun) {
  // The socket is bound but never read. Requests to it therefore vanish without an answer, whereas
  // a closed port would draw an ICMP error and show up as a socket failure. Port 0 lets the kernel
  // pick a free one.
  auto black_hole = net::ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(black_hole.has_value());
  const std::string silent =
      "turn:127.0.0.1:" + std::to_string((*black_hole)->LocalAddr().port) + "?transport=udp";
  const stun::URI preferred = PhaseURL(silent, "user", "pass");
  const stun::URI standby = PhaseURL("stun:127.0.0.1:9", "", "");

  Observed seen;
  auto network = std::make_shared<testing::PreferringNet>();
  auto control = NewPhaseControl(true, seen.Callback());
  network->Provide(control);
  // The preference uses String(), the same text that the servers are compared by. The split then
  // gives the silent TURN server to the preferred run and leaves the STUN server for the standby
  // run.
  network->Prefer({.PreferHost = false, .PreferredURLs = {preferred.String()}});
  const auto loop4 = net::IPAddr::V4(127, 0, 0, 1);
  auto agent = MakePhaseAgent(network, {CandidateType::kHost, CandidateType::kRelay}, {preferred, standby},
                         [&](const net::IPAddr& ip) { return ip == loop4; });
  ASSERT_TRUE(agent);
  seen.Watch(*agent);
  ASSERT_TRUE(agent->GatherCandidates().ok());
  ASSERT_TRUE(control->Activate(4).ok());
  // The limit is longer than the default because the family finishes only after the preferred run
  // is joined, and that run first has to give up on the silent server.
  ASSERT_TRUE(seen.WaitState([](const PhaseState& s) { return s.Finished; }, seconds(60)));
  EXPECT_EQ(network->PreferenceAsked(), std::vector<int>{4});
  // The Allocate was written, nothing came back and no socket error was seen, so the failure
  // counts as the network's. This route reports 0 pending checks, unlike the one for an exhausted
  // checklist.
  EXPECT_EQ(network->Standby(), (std::vector<std::pair<std::string, int>>{{"preferred_network_error", 0}}));
  EXPECT_EQ(network->StandbyRuns(), std::vector<bool>{true});
  // An error that releases the standby run is not also recorded, so both the error and the block
  // on the retry stay unset.
  EXPECT_FALSE(control->PreparationError()) << control->PreparationError().text();
  EXPECT_FALSE(control->TimeoutRetryBlocked());
  EXPECT_TRUE(agent->GracefulClose().ok());
  (void)(*black_hole)->Close();
}

// A TURN server that refuses the credentials: a preparation error that
// blocks the retry after time-out, and no standby run outside a preferred one.
TEST(PhasedGatheringTest, RefusedAllocationBlocksTheRetry) {
  SKIP_WITHOUT_NAMESPACES();
  auto topo = Topology::Create({});
  ASSERT_TRUE(topo.has_value()) << topo.error().text();
  ASSERT_FALSE((*topo)->StartTURN({.user = "user", .password = "pass"}, (*topo)->dir() + "/turn.log"));
  const std::string srv4 = (*topo)->IPv4("srv").String();
  ASSERT_FALSE((*topo)->RunIn("a", [&] {
    Observed seen;
    auto network = std::make_shared<testing::PhasedNet>();
    auto control = NewPhaseControl(true, seen.Callback());
    network->Provide(control);
    // Only relay candidates are asked for, so the refused allocation is the sole outcome of the
    // family. The server does answer, which separates this case from the silent one.
    auto agent = MakePhaseAgent(network, {CandidateType::kRelay},
                           {PhaseURL("turn:" + srv4 + ":3478?transport=udp", "user", "wrong")}, nullptr);
    ASSERT_TRUE(agent);
    seen.Watch(*agent);
    ASSERT_TRUE(agent->GatherCandidates().ok());
    ASSERT_TRUE(control->Activate(4).ok());
    ASSERT_TRUE(seen.WaitState([](const PhaseState& s) { return s.Finished; }, seconds(60)));
    // An answered Allocate without a socket error is noted with network = false. With no preferred
    // run in the context there is no standby run to release, so the error reaches the control.
    EXPECT_TRUE(Is(control->PreparationError(), net::ErrTURN())) << control->PreparationError().text();
    EXPECT_TRUE(control->TimeoutRetryBlocked());
    EXPECT_TRUE(seen.states.back().PreparationFailed);
    EXPECT_TRUE(agent->GracefulClose().ok());
  }));
}

// Server names that a real dnsmasq fails to resolve: a failed name lookup is
// a network failure, so it never blocks the retry after time-out; outside a
// preferred run it is recorded, in a preferred run it starts the standby run
// instead. Gathering of the family ends normally either way.
TEST(PhasedGatheringTest, UnresolvableServerNamesAllowTheRetry) {
  SKIP_WITHOUT_NAMESPACES();
  auto topo = Topology::Create({});
  ASSERT_TRUE(topo.has_value()) << topo.error().text();
  const std::string dns_log = (*topo)->dir() + "/dns.log";
  const net::IPAddr srv4 = (*topo)->IPv4("srv");
  // Only turn.test has a record. The rows ask for other names, so each lookup fails, either in
  // dnsmasq's own zone or for want of an upstream.
  ASSERT_FALSE((*topo)->StartDNS({{"turn.test", {srv4}}}, dns_log));
  const std::string dns_server = net::Addr::UDP(srv4, 53).String();

  struct Row {
    const char* name;
    const char* url;
    CandidateType type;
    bool preferred;  // the server is the one preferred server of the family
    bool not_found;  // NXDOMAIN (dnsmasq's own zone) rather than REFUSED (no upstream)
  };
  const Row rows[] = {
      {"TURN host NXDOMAIN", "turn:missing.test:3478?transport=udp", CandidateType::kRelay, false, true},
      {"TURN host REFUSED", "turn:relay.example:3478?transport=udp", CandidateType::kRelay, false, false},
      {"STUN host NXDOMAIN", "stun:missing.test:3478", CandidateType::kServerReflexive, false, true},
      {"STUN host REFUSED", "stun:stun.example:3478", CandidateType::kServerReflexive, false, false},
      {"preferred TURN host NXDOMAIN", "turn:missing.test:3478?transport=udp", CandidateType::kRelay, true, true},
      {"preferred TURN host REFUSED", "turn:relay.example:3478?transport=udp", CandidateType::kRelay, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE((*topo)->RunIn("a", [&] {
      net::StdNetOptions options;
      // Pins the resolver to the namespace's dnsmasq, so the machine's own DNS settings cannot
      // affect the outcome.
      options.resolver.servers = {net::Addr::UDP(srv4, 53)};
      const stun::URI url = PhaseURL(row.url, "user", "pass");
      Observed seen;
      auto preferring = std::make_shared<testing::PreferringNet>(options);
      // The type of the network selects the path: a PreferringNet leads to a preferred run, a
      // plain PhasedNet to a single one. On the other rows the preference set below is never asked
      // for, since the agent does not hold that network.
      std::shared_ptr<testing::PhasedNet> network =
          row.preferred ? preferring : std::make_shared<testing::PhasedNet>(options);
      preferring->Prefer({.PreferHost = false, .PreferredURLs = {url.String()}});
      auto control = NewPhaseControl(true, seen.Callback());
      network->Provide(control);
      auto agent = MakePhaseAgent(network, {row.type}, {url}, nullptr);
      ASSERT_TRUE(agent);
      seen.Watch(*agent);
      ASSERT_TRUE(agent->GatherCandidates().ok());
      ASSERT_TRUE(control->Activate(4).ok());
      ASSERT_TRUE(seen.WaitState([](const PhaseState& s) { return s.Finished; }, seconds(60)));
      // The end of gathering is announced after the control reports that it has finished, so the
      // finished state alone would be too early for the exact comparison that follows.
      ASSERT_TRUE(seen.WaitGatheringEnd());
      EXPECT_EQ(seen.Candidates(), std::vector<std::string>{""}) << "no candidate, and gathering still completes";

      PhaseState last;
      {
        // Copied under the lock because the control may still deliver a state.
        std::lock_guard lock(seen.mu);
        last = seen.states.back();
      }
      EXPECT_TRUE(last.Sealed && last.LocalDone);
      EXPECT_EQ(last.JobsFinished4, 1u);
      // This holds on all rows: a failed lookup is a network failure whether it was recorded or
      // used to start the standby run.
      EXPECT_FALSE(control->TimeoutRetryBlocked()) << control->PreparationError().text();
      EXPECT_FALSE(last.TimeoutRetryBlocked);
      const Error err = control->PreparationError();
      if (row.preferred) {
        EXPECT_FALSE(err) << "the failure released the standby run instead: " << err.text();
        EXPECT_FALSE(last.PreparationFailed);
        EXPECT_EQ(preferring->Standby(), (std::vector<std::pair<std::string, int>>{{"preferred_network_error", 0}}));
        EXPECT_EQ(preferring->StandbyRuns(), std::vector<bool>{true});
      } else {
        EXPECT_TRUE(last.PreparationFailed);
        EXPECT_TRUE(Is(err, net::ErrDNS())) << err.text();
        // Both kinds of failure are DNS errors, but only NXDOMAIN may claim that the host does not
        // exist; a REFUSED answer says nothing about the name.
        EXPECT_EQ(Is(err, net::ErrNoSuchHost()), row.not_found) << err.text();
        // The error has to name the server that was asked, which shows that the failure came from
        // this dnsmasq and not from a lookup that never got there.
        EXPECT_NE(err.text().find(dns_server), std::string::npos) << "answered by the namespace's dnsmasq: " << err.text();
      }
      EXPECT_TRUE(agent->GracefulClose().ok());
    }));
  }
  // Read once after all the rows, so the log holds their queries together. Only A queries are
  // looked for, since each row activates family 4.
  std::ifstream in(dns_log);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* name : {"missing.test", "relay.example", "stun.example"}) {
    EXPECT_NE(log.find(std::string("query[A] ") + name), std::string::npos) << name << " never reached dnsmasq:\n" << log;
  }
}

TEST(PhasedGatheringTest, NetworkTypesAndIPv6Eligibility) {
  auto control = NewPhaseControl(false, nullptr);
  auto [ctx6, cancel6] = Context::WithCancel(Context::Background());
  // Builds by hand the context that the driver would make: the control goes in first, then
  // startFamily adds the family that phaseNetworkTypes reads.
  Context family6 = control->startFamily(withPhaseControl(ctx6, control), 6);
  // The empty list stands for UDP4, UDP6, TCP4 and TCP6, of which the two IPv6 types remain, in
  // that order.
  EXPECT_EQ(phaseNetworkTypes(family6, {}), (std::vector<NetworkType>{NetworkType::kUDP6, NetworkType::kTCP6}));
  EXPECT_EQ(phaseNetworkTypes(family6, {NetworkType::kTCP4, NetworkType::kUDP4}), std::vector<NetworkType>{});
  EXPECT_TRUE(phaseNetworkTypes(Context::Background(), {}).empty()) << "without a phase the list stays as given";
  cancel6(Error());
  control->Cancel();  // as the agent's close does: the run's context holds the control

  struct Row {
    const char* ip;
    bool eligible;
  };
  // Each refused row meets a different rule: plain IPv4, the ::/96 prefix, the IPv4-mapped form
  // and fec0::/10. The last two rows show that global and link-local addresses pass.
  for (const Row& row : {Row{"192.0.2.1", false}, Row{"::1", false}, Row{"::ffff:10.0.0.1", false},
                         Row{"fec0::1", false}, Row{"2001:db8::1", true}, Row{"fe80::1", true}}) {
    SCOPED_TRACE(row.ip);
    EXPECT_EQ(NativeIPv6AddressEligible(*net::IPAddr::Parse(row.ip)), row.eligible);
  }
  EXPECT_FALSE(NativeIPv6AddressEligible(net::IPAddr()));
}

// Under a phase a signalled candidate waits for its family's release and is
// admitted only in the released family; the other family's candidates are
// dropped silently; a cancelled phase refuses intake.
TEST(PhasedGatheringTest, RemoteCandidatesWaitForTheirFamily) {
  Observed seen;
  auto network = std::make_shared<testing::PhasedNet>();
  auto control = NewPhaseControl(false, seen.Callback());
  network->Provide(control);
  const auto loop4 = net::IPAddr::V4(127, 0, 0, 1);
  auto agent = MakePhaseAgent(network, {CandidateType::kHost}, {}, [&](const net::IPAddr& ip) { return ip == loop4; });
  ASSERT_TRUE(agent);
  auto remote = [](const std::string& line) {
    auto c = UnmarshalCandidate(line);
    EXPECT_TRUE(c.has_value()) << line;
    return *c;
  };
  // Without a snapshot this gives -1, which can never be mistaken for "nothing pending".
  auto pending = [&] {
    auto s = control->Snapshot();
    return s ? s->PendingInputs : -1;
  };
  auto remotes = [&] {
    std::vector<std::string> out;
    for (const auto& s : agent->GetRemoteCandidatesStats()) out.push_back(s.IP + ":" + std::to_string(s.Port));
    // Sorted so that the comparisons do not depend on the order in which the agent lists its
    // remotes.
    std::sort(out.begin(), out.end());
    return out;
  };
  auto settled = [&] {
    // Polls for at most 2000 × 5 ms, about ten seconds plus the cost of the calls. The count is
    // read again afterwards, so running out of time gives false.
    for (int i = 0; i < 2000 && pending() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pending() == 0;
  };

  // Both candidates are added before gathering starts and before any family is active, so neither
  // can be admitted or dropped yet.
  ASSERT_TRUE(agent->AddRemoteCandidate(remote("1 1 udp 2130706431 127.0.0.1 4001 typ host")).ok());
  ASSERT_TRUE(agent->AddRemoteCandidate(remote("1 1 udp 2130706431 ::1 4002 typ host")).ok());
  EXPECT_EQ(pending(), 2) << "both wait for a released family";
  EXPECT_TRUE(remotes().empty());

  seen.Watch(*agent);
  ASSERT_TRUE(agent->GatherCandidates().ok());
  ASSERT_TRUE(control->Activate(4).ok());
  ASSERT_TRUE(settled());
  // Activating family 4 settles both waiting inputs but admits only the IPv4 one; ::1 leaves the
  // queue without becoming a remote.
  EXPECT_EQ(remotes(), std::vector<std::string>{"127.0.0.1:4001"});

  // Once family 4 runs: IPv4 goes straight in, IPv6 is dropped.
  ASSERT_TRUE(agent->AddRemoteCandidate(remote("1 1 udp 2130706431 127.0.0.1 4003 typ host")).ok());
  ASSERT_TRUE(agent->AddRemoteCandidate(remote("1 1 udp 2130706431 ::1 4004 typ host")).ok());
  ASSERT_TRUE(settled());
  EXPECT_EQ(remotes(), (std::vector<std::string>{"127.0.0.1:4001", "127.0.0.1:4003"}));
  // The drop must stay silent: the network must not have been told of a remote ignored for its
  // generation.
  for (const std::string& kind : network->Kinds()) EXPECT_NE(kind, "remote_ignored_generation");

  control->Cancel();
  // A cancelled control turns down even a candidate of the active family, and with an error,
  // unlike the silent drop of the other family's candidates above.
  EXPECT_TRUE(Is(agent->AddRemoteCandidate(remote("1 1 udp 2130706431 127.0.0.1 4005 typ host")), ErrPhaseClosed()));
  EXPECT_TRUE(agent->GracefulClose().ok());
}

}  // namespace
}  // namespace brindlex::ice
