// Time to Connected of a phased connect between two agents in namespaces
// "a" and "b" (native networks, phase sessions wired back to back, host
// candidates over UDP): in IPv4, and with IPv4 dropped by nft so that IPv4 is
// exhausted and the sessions switch to IPv6. Beside each, the same two agents
// without phases restricted to the family they end in, gathering and
// exchanging their candidates directly: what the phase costs.
//
// Several rounds each; the median is printed. Needs root (namespaces).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_table.h"
#include "core/nativep2p/testing/phase_peers.h"

namespace {

using namespace brindlex;
using namespace brindlex::nativep2p::phase_testing;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr auto kTimeout = std::chrono::milliseconds(40000);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Result<double> PhasedRound(const netns::Topology& topo, bool want_switch) {
  PhasePeer a(topo, "a", true), b(topo, "b", false);
  if (Error err = a.Make()) return Fail(err);
  if (Error err = b.Make()) return Fail(err);
  Result<PhaseConnection> conn = Fail(NewError("not run"));
  {
    PhaseWire wire(a, b);
    conn = ConnectPhased(a, b, kTimeout);
  }
  if (!conn) return Fail(conn.error());
  if (want_switch != (a.session->Family() == 6)) return Fail(NewError("connected in the wrong family"));
  return Ms(conn->took);
}

// One agent without phases in a namespace, gathering host candidates of one
// network type to the end.
struct PlainAgent {
  const netns::Topology& topo;
  std::string role;
  std::shared_ptr<ice::Agent> agent;
  std::vector<std::string> lines;
  std::mutex mu;

  Error Make(ice::NetworkType type) {
    Error out;
    Error ran = topo.RunIn(role, [&] {
      auto made = ice::NewAgentWithOptions({ice::WithNet(std::make_shared<net::StdNet>()),
                                            ice::WithMulticastDNSMode(ice::MulticastDNSMode::kDisabled),
                                            ice::WithCandidateTypes({ice::CandidateType::kHost}),
                                            ice::WithNetworkTypes({type})});
      if (!made) {
        out = made.error();
        return;
      }
      agent = *made;
    });
    return ran ? ran : out;
  }
  // Gathers to the end.
  Error Gather() {
    auto done = std::make_shared<std::promise<void>>();
    agent->OnCandidate([this, done](const std::shared_ptr<ice::Candidate>& c) {
      std::lock_guard lock(mu);
      if (c) {
        lines.push_back(c->Marshal());
      } else {
        done->set_value();
      }
    });
    Error out;
    Error ran = topo.RunIn(role, [&] { out = agent->GatherCandidates(); });
    if (ran || out) return ran ? ran : out;
    if (done->get_future().wait_for(kTimeout) != std::future_status::ready) return NewError("gathering did not end");
    return Error();
  }
  Error Learn(const std::vector<std::string>& remote) {
    for (const std::string& line : remote) {
      auto c = ice::UnmarshalCandidate(line);
      if (!c) return c.error();
      if (Error err = agent->AddRemoteCandidate(*c)) return err;
    }
    return Error();
  }
  std::future<Result<std::shared_ptr<ice::Conn>>> Connect(const PlainAgent& other, bool controlling) {
    auto creds = other.agent->GetLocalUserCredentials();
    return std::async(std::launch::async, [this, creds, controlling]() -> Result<std::shared_ptr<ice::Conn>> {
      if (!creds) return Fail(creds.error());
      Result<std::shared_ptr<ice::Conn>> out = Fail(NewError("not run"));
      (void)topo.RunIn(role, [&] {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kTimeout);
        out = controlling ? agent->Dial(ctx, creds->first, creds->second)
                          : agent->Accept(ctx, creds->first, creds->second);
        cancel(Error());
      });
      return out;
    });
  }
  ~PlainAgent() {
    if (agent) agent->Close();
  }
};

Result<double> PlainRound(const netns::Topology& topo, ice::NetworkType type) {
  PlainAgent a{topo, "a"}, b{topo, "b"};
  if (Error err = a.Make(type)) return Fail(err);
  if (Error err = b.Make(type)) return Fail(err);
  const auto start = Clock::now();
  if (Error err = a.Gather()) return Fail(err);
  if (Error err = b.Gather()) return Fail(err);
  if (Error err = a.Learn(b.lines)) return Fail(err);
  if (Error err = b.Learn(a.lines)) return Fail(err);
  auto dial = a.Connect(b, true);
  auto accept = b.Connect(a, false);
  auto a_conn = dial.get();
  auto b_conn = accept.get();
  if (!a_conn) return Fail(a_conn.error());
  if (!b_conn) return Fail(b_conn.error());
  return Ms(Clock::now() - start);
}

// Runs kRounds of round, alternating with kRounds of the plain baseline;
// prints the medians as one table row.
void Measure(const std::string& what, const std::function<Result<double>()>& phased,
             const std::function<Result<double>()>& plain, const std::string& plain_name) {
  std::vector<double> ours, base;
  for (int i = 0; i < kRounds; ++i) {
    auto p = phased();
    if (!p) {
      std::printf("phase_bench %s: not measured: %s\n", what.c_str(), p.error().text().c_str());
      return;
    }
    ours.push_back(*p);
    auto q = plain();
    if (!q) {
      std::printf("phase_bench %s: baseline not measured: %s\n", what.c_str(), q.error().text().c_str());
      return;
    }
    base.push_back(*q);
  }
  const double m = Median(ours), n = Median(base);
  std::printf("phase_bench %s: median %.1f ms over %d rounds (min %.1f, max %.1f); %s median %.1f ms\n",
              what.c_str(), m, kRounds, *std::min_element(ours.begin(), ours.end()),
              *std::max_element(ours.begin(), ours.end()), plain_name.c_str(), n);
  char a[64], b[96];
  std::snprintf(a, sizeof a, "%.1f ms", m);
  std::snprintf(b, sizeof b, "%.1f ms (%s)", n, plain_name.c_str());
  bench::TableRow(what, a, b, {bench::Ratio{n > 0 ? m / n : 0.0, "phased time", plain_name + " time", "medians"}});
}

}  // namespace

int main() {
  if (!netns::Available()) {
    std::printf("phase_bench: not measured: network namespaces need root\n");
    return 0;
  }
  auto made = netns::Topology::Create();
  if (!made) {
    std::printf("phase_bench: not measured: %s\n", made.error().text().c_str());
    return 0;
  }
  const netns::Topology& topo = **made;
  Measure(
      "Phased ICE connect to Connected in IPv4 (namespaces, host candidates)",
      [&] { return PhasedRound(topo, false); }, [&] { return PlainRound(topo, ice::NetworkType::kUDP4); },
      "agents without phases, UDP4");
  FamilyDrop drop(topo, "ip");
  if (Error err = drop.Start()) {
    std::printf("phase_bench: IPv4 not dropped: %s\n", err.text().c_str());
    return 0;
  }
  Measure(
      "Phased ICE connect to Connected after IPv4 is exhausted and the switch to IPv6",
      [&] { return PhasedRound(topo, true); }, [&] { return PlainRound(topo, ice::NetworkType::kUDP6); },
      "agents without phases, UDP6");
  return 0;
}
