// Two timings the ICE agent keeps as they are, measured and printed:
// - the checking budget (disconnected plus failed timeout, 30 s by default)
//   counts from the start of checking across an address-family switch: an
//   agent checking silent peers in family 4, then in family 6, fails once
//   for both;
// - relay-only agents made relay-only through an option (not through the
//   configuration) keep the 2 s relay acceptance wait: Dial to Connected
//   through coturn in a private network namespace, both ways of
//   restricting side by side.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "bench/bench_table.h"
#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/testing/gathered.h"
#include "core/ice/testing/phase_net.h"
#include "core/ice/transport.h"
#include "core/net/udp_socket.h"
#include "core/stun/testing/coturn.h"

namespace {

using namespace brindlex;
using namespace brindlex::ice;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Two decimals, a space, then the unit: Fixed(30.004, "s") gives "30.00 s". snprintf cuts the text
// at 63 characters, so a long unit would be shortened rather than overrun buf.
std::string Fixed(double v, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %s", v, unit);
  return buf;
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Reports the time between two state callbacks rather than the length of the loop body, so setup
// and gathering stay out of the figure. A budget shared by both families gives about 30 s; one
// that restarted at the switch would give about 40 s (10 s in family 4, then 30 s more).
void BM_CheckingBudgetAcrossFamilies(benchmark::State& state) {
  for (auto _ : state) {
    auto network = std::make_shared<testing::PhasedNet>();
    auto control = NewPhaseControl(false, nullptr);
    network->Provide(control);
    const auto loop4 = net::IPAddr::V4(127, 0, 0, 1);
    const auto loop6 = *net::IPAddr::Parse("::1");
    AgentConfig config;
    config.Net = network;
    config.CandidateTypes = {CandidateType::kHost};
    config.NetworkTypes = {NetworkType::kUDP4, NetworkType::kUDP6};
    config.MulticastDNSMode = MulticastDNSMode::kDisabled;
    config.IncludeLoopback = true;
    // The filter keeps references to loop4 and loop6, so both must outlive the agent that calls
    // it. Admitting just these two addresses leaves one host address per family.
    config.IPFilter = [&](const net::IPAddr& ip) { return ip == loop4 || ip == loop6; };
    auto agent = newAgentFromConfig(&config, {});
    // Silent peers: bound sockets that never answer.
    auto silent4 = net::ListenUDP("udp4", net::Addr::UDP(loop4, 0));
    // Port 0 lets the system pick a free port, which LocalAddr gives back when the remote
    // candidate is built. The socket has to stay open while checks run, or the port would no
    // longer be held by a silent listener.
    auto silent6 = net::ListenUDP("udp6", net::Addr::UDP(loop6, 0));
    if (!agent || !silent4 || !silent6) {
      state.SkipWithError("setup failed");
      return;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Clock::time_point> checking, failed;
    (*agent)->OnConnectionStateChange([&](ConnectionState s) {
      std::lock_guard lock(mu);
      // The first kChecking is kept and later ones are ignored, so a state change caused by the
      // family switch cannot move the start of the measured span.
      if (s == ConnectionState::kChecking && !checking) checking = Clock::now();
      if (s == ConnectionState::kFailed) failed = Clock::now();
      cv.notify_all();
    });
    (*agent)->OnCandidate([](const std::shared_ptr<Candidate>&) {});
    auto remote = [](const net::IPAddr& ip, uint16_t port) {
      return *UnmarshalCandidate("1 1 udp 2130706431 " + ip.String() + " " + std::to_string(port) + " typ host");
    };
    (void)(*agent)->GatherCandidates();
    (void)control->Activate(4);
    (void)(*agent)->AddRemoteCandidate(remote(loop4, (*silent4)->LocalAddr().port));
    // This clock serves just the "6 released at" figure in the table row; the budget itself is
    // taken from the callback times.
    const auto start = Clock::now();
    // The credentials are invented, as no peer will check them, but they still meet ICE's minimum
    // lengths of 4 characters for the fragment and 22 for the password.
    if (!(*agent)->StartDial("silentufrag", "silentpasswordsilentpassword")) {
      state.SkipWithError("dial failed");
      return;
    }
    // Family 4 checks for 10 s, then the phase moves to family 6.
    std::this_thread::sleep_for(seconds(10));
    // Release depends on a successful Stage, so it is skipped after an error. The error is kept
    // and examined after the wait below.
    Error err = control->Stage(6, false);
    if (!err) err = control->Release();
    const double switched = Since(start);
    (void)(*agent)->AddRemoteCandidate(remote(loop6, (*silent6)->LocalAddr().port));
    {
      std::unique_lock lock(mu);
      // The 90 s limit leaves room for a budget that restarts at the switch (about 40 s), so such
      // a change would show up as a larger figure and not as a timeout.
      cv.wait_for(lock, seconds(90), [&] { return failed.has_value(); });
    }
    if (err || !failed || !checking) {
      state.SkipWithError(err ? err.text().c_str() : "never failed");
      return;
    }
    const double budget = std::chrono::duration<double>(*failed - *checking).count();
    state.SetIterationTime(budget);
    brindlex::bench::TableRow("ICE checking to Failed across a 4 to 6 switch (6 released at " +
                                  Fixed(switched, "s") + ")",
                              Fixed(budget, "s"), "- (one 30 s budget spans both families)");
    (*agent)->Close();
    (void)(*silent4)->Close();
    (void)(*silent6)->Close();
  }
}
// Manual time makes the library use the value given to SetIterationTime. The count is pinned to
// one because a single pass sleeps for 10 s and then waits for the agent to fail.
BENCHMARK(BM_CheckingBudgetAcrossFamilies)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// coturn on 127.0.0.1:3478 in a private namespace, once per process.
struct Relay {
  // Holds the first setup failure: coturn is not started when isolating the network failed. Users
  // of the relay must look at this before dialling.
  Error err;
  stun::testing::Coturn coturn;
  Relay() {
    err = stun::testing::IsolateNetwork();
    if (!err) err = coturn.Start();
  }
};

// The relay stays for the whole process, and its coturn goes with it: a
// turnserver left behind would outlive the benchmark.
Relay& SharedRelay() {
  // The static pointer is never deleted, so the object still exists when the exit handler runs. By
  // then the initialisation has finished, and the handler's own SharedRelay call returns the same
  // relay.
  static Relay* relay = [] {
    Relay* made = new Relay();
    std::atexit([] { SharedRelay().coturn.Stop(); });
    return made;
  }();
  return *relay;
}

// Both variants end up relay-only and differ just in where the restriction is given, so a
// difference in dial time comes from that path. A bad URL or a failed construction yields nullptr.
std::shared_ptr<Agent> RelayAgent(bool through_option) {
  auto url = stun::ParseURI("turn:127.0.0.1:3478?transport=udp");
  if (!url) return nullptr;
  // The credentials go in before the URL is copied into config.Urls; set afterwards, they would
  // not reach the agent.
  url->username = "u";
  url->password = "p";
  AgentConfig config;
  config.Urls = {*url};
  config.NetworkTypes = {NetworkType::kUDP4};
  config.MulticastDNSMode = MulticastDNSMode::kDisabled;
  config.IncludeLoopback = true;
  std::vector<AgentOption> options;
  if (through_option) {
    options.push_back(WithCandidateTypes({CandidateType::kRelay}));
  } else {
    config.CandidateTypes = {CandidateType::kRelay};
  }
  auto agent = newAgentFromConfig(&config, options);
  return agent ? *agent : nullptr;
}

// Dial to Connected between two relay-only agents; a negative on failure.
double RelayDialSeconds(bool through_option) {
  std::shared_ptr<Agent> agents[2] = {RelayAgent(through_option), RelayAgent(through_option)};
  if (!agents[0] || !agents[1]) return -1;
  std::vector<std::string> lines[2];
  for (int i = 0; i < 2; ++i) {
    // Attached before gathering starts, so that early candidates and the completion signal are not
    // missed.
    testing::Gathered gathered(*agents[i]);
    if (agents[i]->GatherCandidates() || !gathered.WaitComplete(seconds(20))) return -1;
    for (const auto& c : gathered.OfType(CandidateType::kRelay)) lines[i].push_back(c->Marshal());
    // Without a relay candidate the dial could do nothing but run into its timeout, so the attempt
    // ends here.
    if (lines[i].empty()) return -1;
  }
  for (int i = 0; i < 2; ++i) {
    // Each agent learns the other's lines: agent 0 takes lines[1] and agent 1 takes lines[0].
    for (const auto& line : lines[1 - i]) (void)agents[i]->AddRemoteCandidate(*UnmarshalCandidate(line));
  }
  auto a_creds = *agents[0]->GetLocalUserCredentials();
  auto b_creds = *agents[1]->GetLocalUserCredentials();
  // Accept and Dial each wait for the other side, so Accept needs its own thread. With a deferred
  // launch it would not begin until get(), after Dial had already given up.
  auto accept = std::async(std::launch::async, [&] {
    auto ctx = Context::WithTimeout(Context::Background(), seconds(30)).first;
    return agents[1]->Accept(ctx, a_creds.first, a_creds.second).has_value();
  });
  const auto start = Clock::now();
  auto ctx = Context::WithTimeout(Context::Background(), seconds(30)).first;
  const bool dialled = agents[0]->Dial(ctx, b_creds.first, b_creds.second).has_value();
  // Read before waiting for the accepting side, which keeps that side's remaining time out of the
  // figure.
  const double took = Since(start);
  // The thread uses agents and a_creds by reference, so it is joined before the agents are closed
  // and the locals go away.
  const bool accepted = accept.get();
  for (auto& a : agents) a->Close();
  return dialled && accepted ? took : -1;
}

void BM_RelayOnlyDialToConnected(benchmark::State& state) {
  // The network is isolated on this first use and not at startup, so the budget benchmark,
  // registered earlier, normally runs before the process changes namespace.
  Relay& relay = SharedRelay();
  if (relay.err) {
    state.SkipWithError(relay.err.text().c_str());
    return;
  }
  const bool through_option = state.range(0) == 1;
  double total = 0;
  for (auto _ : state) {
    const double s = RelayDialSeconds(through_option);
    if (s < 0) {
      state.SkipWithError("relay agents did not connect");
      return;
    }
    state.SetIterationTime(s);
    total += s;
  }
  // Averages seconds and converts when printing: passes of 2.0, 2.1 and 2.2 s total 6.3, the mean
  // is 2.1, and the row shows "2100.00 ms".
  const double mean = total / static_cast<double>(state.iterations());
  brindlex::bench::TableRow(std::string("ICE relay-only Dial to Connected, restricted through ") +
                                (through_option ? "an option (2 s relay acceptance kept)" : "the configuration"),
                            Fixed(mean * 1000, "ms"));
}
// Argument 0 restricts through the configuration and 1 through the option, giving one table row
// for each.
BENCHMARK(BM_RelayOnlyDialToConnected)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
