// Rounds for the benchmarks that set the project against a peer on a shared
// machine: in every round each side takes one turn, the side that goes first
// changing from round to round, and the figures are the medians of the
// rounds; the ratio of the two sides is taken within each round, where both
// met the same load, and its median reported.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace brindlex::bench {

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The N of a "--rounds=N" argument (at least 1), else fallback.
inline int RoundsArgument(int argc, char** argv, int fallback) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rounds=")) return std::max(1, std::atoi(argv[i] + 9));
  }
  return fallback;
}

// One measure over the rounds: the project's figure and the peer's of each
// round.
struct RoundFigures {
  std::vector<double> ours;
  std::vector<double> peer;

  void Add(double our_figure, double peer_figure) {
    ours.push_back(our_figure);
    peer.push_back(peer_figure);
  }
  // The project's cost against the peer in each round: for a rate (more is
  // better) the peer's figure over ours, for a time or a cost ours over the
  // peer's.
  std::vector<double> CostRatios(bool rate) const {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
      ratios.push_back(rate ? peer[i] / ours[i] : ours[i] / peer[i]);
    }
    return ratios;
  }
};

// The values, each with format ("{:.1f}"), separated by spaces.
inline std::string Listed(const std::vector<double>& values, std::string_view format) {
  std::string out;
  for (double v : values) {
    if (!out.empty()) out += ' ';
    out += fmt::format(fmt::runtime(format), v);
  }
  return out;
}

// "<what>: ours <median> (<rounds>), <peer> <median> (<rounds>), cost ratio
// <median>x (<rounds>)".
inline std::string RoundsLine(std::string_view what, const RoundFigures& figures, std::string_view peer_name,
                              std::string_view format, bool rate) {
  const std::vector<double> ratios = figures.CostRatios(rate);
  return fmt::format("{}: ours {} ({}), {} {} ({}), cost ratio {:.2f}x ({})", what,
                     fmt::format(fmt::runtime(format), Median(figures.ours)), Listed(figures.ours, format),
                     peer_name, fmt::format(fmt::runtime(format), Median(figures.peer)),
                     Listed(figures.peer, format), Median(ratios), Listed(ratios, "{:.2f}"));
}

}  // namespace brindlex::bench
