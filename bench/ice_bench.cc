// Time from the start of connectivity checks to Connected for ICE over host
// candidates on loopback: our agent against our agent, the libnice peer
// against a second libnice peer, and, for interoperation, our agent against
// the libnice peer. The three take turns in every round, the order turning
// from round to round, so that a host that slows down or speeds up weighs on
// each alike; medians of the rounds, and the median of the rounds' own ratios
// of our pair to the libnice pair, are reported. Candidates are gathered and
// exchanged before the clock starts.
//
// Our pairs are timed from Dial to Connected on the dialling side; the
// libnice pair from handing both peers their remote descriptions to the
// controlling peer's report that its component is ready (through a pipe, which
// adds a little to libnice's figure).
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_table.h"
#include "bench/rounds.h"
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

constexpr int kDefaultRounds = 15;
constexpr std::chrono::milliseconds kPeerLimit{30000};

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Connected as seen by the dialling side.
Result<double> DialToConnectedMs(Agent& agent, const std::string& ufrag, const std::string& pwd) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  const auto start = Clock::now();
  auto conn = agent.Dial(ctx, ufrag, pwd);
  const double took = MsSince(start);
  cancel(Error());
  if (!conn) return Fail(conn.error());
  return took;
}

Result<double> OursWithOurs() {
  auto a = testing::GatheredAgent::Make("127.0.0.1");
  auto b = testing::GatheredAgent::Make("127.0.0.1");
  if (!a) return Fail(a.error());
  if (!b) return Fail(b.error());
  if (Error err = a->Learn(b->lines)) return Fail(err);
  if (Error err = b->Learn(a->lines)) return Fail(err);
  auto [a_ufrag, a_pwd] = *a->agent->GetLocalUserCredentials();
  auto [b_ufrag, b_pwd] = *b->agent->GetLocalUserCredentials();
  auto accept = std::async(std::launch::async, [&, ufrag = a_ufrag, pwd = a_pwd] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto conn = b->agent->Accept(ctx, ufrag, pwd);
    cancel(Error());
    return conn.has_value();
  });
  auto ms = DialToConnectedMs(*a->agent, b_ufrag, b_pwd);
  const bool accepted = accept.get();
  a->agent->Close();
  b->agent->Close();
  if (!ms) return Fail(ms.error());
  if (!accepted) return Fail(NewError("the accepting agent did not connect"));
  return *ms;
}

Result<double> OursWithLibnice() {
  auto ours = testing::GatheredAgent::Make("127.0.0.1");
  if (!ours) return Fail(ours.error());
  testing::NicePeer nice;
  if (Error err = nice.Start({kNicePeer, "127.0.0.1"})) return Fail(err);
  auto theirs = nice.Read(kPeerLimit);
  if (!theirs) return Fail(theirs.error());
  auto [ufrag, pwd] = *ours->agent->GetLocalUserCredentials();
  if (Error err = nice.Send({ufrag, pwd, ours->lines, ""})) return Fail(err);
  if (Error err = ours->Learn(theirs->candidates)) return Fail(err);
  auto ms = DialToConnectedMs(*ours->agent, theirs->ufrag, theirs->pwd);
  ours->agent->Close();
  return ms;
}

Result<double> LibniceWithLibnice() {
  testing::NicePeer controlling, controlled;
  if (Error err = controlling.Start({kNicePeer, "127.0.0.1", "--controlling"})) return Fail(err);
  if (Error err = controlled.Start({kNicePeer, "127.0.0.1"})) return Fail(err);
  auto a = controlling.Read(kPeerLimit);
  if (!a) return Fail(a.error());
  auto b = controlled.Read(kPeerLimit);
  if (!b) return Fail(b.error());
  const auto start = Clock::now();
  if (Error err = controlled.Send({a->ufrag, a->pwd, a->candidates, ""})) return Fail(err);
  if (Error err = controlling.Send({b->ufrag, b->pwd, b->candidates, ""})) return Fail(err);
  auto state = controlling.Read(kPeerLimit);
  const double took = MsSince(start);
  if (!state) return Fail(state.error());
  if (state->state != "ready") return Fail(NewError("the controlling libnice peer reported " + state->state));
  return took;
}

}  // namespace

// --rounds=N sets the number of rounds (15 by default); other arguments (the
// ones scripts/bench.sh gives every benchmark) are ignored.
int main(int argc, char** argv) {
  if (!std::filesystem::exists(kNicePeer)) {
    std::fprintf(stderr, "the libnice peer was not built\n");
    return 1;
  }
  const int rounds = bench::RoundsArgument(argc, argv, kDefaultRounds);
  struct Subject {
    const char* name;
    std::function<Result<double>()> run;
    std::vector<double> ms;
  };
  std::array<Subject, 3> subjects{{{"ours with ours", OursWithOurs, {}},
                                   {"libnice with libnice", LibniceWithLibnice, {}},
                                   {"ours with libnice", OursWithLibnice, {}}}};
  for (int round = 0; round < rounds; ++round) {
    for (size_t turn = 0; turn < subjects.size(); ++turn) {
      Subject& s = subjects[(turn + static_cast<size_t>(round)) % subjects.size()];
      auto ms = s.run();
      if (!ms) {
        std::fprintf(stderr, "%s, round %d: %s\n", s.name, round, ms.error().text().c_str());
        return 1;
      }
      s.ms.push_back(*ms);
    }
  }
  bench::RoundFigures pairs;
  for (int round = 0; round < rounds; ++round) pairs.Add(subjects[0].ms[round], subjects[1].ms[round]);
  std::printf("ICE checks to connected on loopback, %d rounds taking turns:\n", rounds);
  for (const Subject& s : subjects) {
    std::printf("  %-21s median %.2f ms (%s)\n", s.name, bench::Median(s.ms), bench::Listed(s.ms, "{:.2f}").c_str());
  }
  std::printf("  %s\n", bench::RoundsLine("ours with ours against the libnice pair", pairs, "libnice pair", "{:.2f}",
                                          false)
                            .c_str());
  bench::TableRow("ICE checks to Connected, host candidates on loopback",
                  fmt::format("ours with ours {:.1f} ms", bench::Median(subjects[0].ms)),
                  fmt::format("libnice with libnice {:.1f} ms; ours with libnice {:.1f} ms",
                              bench::Median(subjects[1].ms), bench::Median(subjects[2].ms)),
                  {bench::Ratio{bench::Median(pairs.CostRatios(false)), "ours-with-ours time",
                                "libnice-with-libnice time", "median of the rounds' own"}});
  return 0;
}
