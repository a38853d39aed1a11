// Time from Dial to Connected for ICE over host candidates on loopback: our
// agent against our agent, and our agent against the libnice peer, in one
// run. Candidates are gathered and exchanged before the clock starts.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>

#include "bench/bench_table.h"
#include "core/ice/testing/gathered_agent.h"
#include "core/ice/testing/nice_peer.h"
#include "core/ice/transport.h"

namespace {

using namespace brindlex;
using namespace brindlex::ice;
using Clock = std::chrono::steady_clock;

#ifdef BRINDLEX_BENCH_NICE_PEER
constexpr const char* kNicePeer = BRINDLEX_BENCH_NICE_PEER;
#else
constexpr const char* kNicePeer = "";
#endif

double ours_ms = 0, nice_ms = 0;

// Connected as seen by the dialling side.
Result<double> DialToConnectedMs(Agent& agent, const std::string& ufrag, const std::string& pwd) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  const auto start = Clock::now();
  auto conn = agent.Dial(ctx, ufrag, pwd);
  const auto took = Clock::now() - start;
  cancel(Error());
  if (!conn) return Fail(conn.error());
  return std::chrono::duration<double, std::milli>(took).count();
}

void BM_IceDialToConnectedOursVsOurs(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    auto a = testing::GatheredAgent::Make("127.0.0.1");
    auto b = testing::GatheredAgent::Make("127.0.0.1");
    if (!a || !b || a->Learn(b->lines) || b->Learn(a->lines)) {
      state.SkipWithError("setup failed");
      return;
    }
    auto [a_ufrag, a_pwd] = *a->agent->GetLocalUserCredentials();
    auto [b_ufrag, b_pwd] = *b->agent->GetLocalUserCredentials();
    auto accept = std::async(std::launch::async, [&, ufrag = a_ufrag, pwd = a_pwd] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
      auto conn = b->agent->Accept(ctx, ufrag, pwd);
      cancel(Error());
      return conn.has_value();
    });
    auto ms = DialToConnectedMs(*a->agent, b_ufrag, b_pwd);
    if (!ms || !accept.get()) {
      state.SkipWithError("did not connect");
      return;
    }
    state.SetIterationTime(*ms / 1000);
    total += *ms;
    a->agent->Close();
    b->agent->Close();
  }
  ours_ms = total / static_cast<double>(state.iterations());
  state.counters["dial_to_connected_ms"] = ours_ms;
}
BENCHMARK(BM_IceDialToConnectedOursVsOurs)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_IceDialToConnectedOursVsLibnice(benchmark::State& state) {
  if (!std::filesystem::exists(kNicePeer)) {
    state.SkipWithError("the libnice peer was not built");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    auto ours = testing::GatheredAgent::Make("127.0.0.1");
    testing::NicePeer nice;
    if (!ours || nice.Start({kNicePeer, "127.0.0.1"})) {
      state.SkipWithError("setup failed");
      return;
    }
    auto theirs = nice.Read(std::chrono::milliseconds(30000));
    auto [ufrag, pwd] = *ours->agent->GetLocalUserCredentials();
    if (!theirs || nice.Send({ufrag, pwd, ours->lines, ""}) || ours->Learn(theirs->candidates)) {
      state.SkipWithError("exchange failed");
      return;
    }
    auto ms = DialToConnectedMs(*ours->agent, theirs->ufrag, theirs->pwd);
    if (!ms) {
      state.SkipWithError("did not connect");
      return;
    }
    state.SetIterationTime(*ms / 1000);
    total += *ms;
    ours->agent->Close();
  }
  nice_ms = total / static_cast<double>(state.iterations());
  state.counters["dial_to_connected_ms"] = nice_ms;
}
BENCHMARK(BM_IceDialToConnectedOursVsLibnice)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  char ours[32], nice[32], ratio[32];
  std::snprintf(ours, sizeof ours, "%.1f ms", ours_ms);
  std::snprintf(nice, sizeof nice, "%.1f ms (libnice)", nice_ms);
  std::snprintf(ratio, sizeof ratio, "%.2f", nice_ms > 0 ? ours_ms / nice_ms : 0.0);
  brindlex::bench::TableRow("ICE Dial to Connected, host candidates on loopback", ours, nice, ratio);
  return 0;
}
