// The summary table `make bench` prints after every benchmark has run: each
// benchmark prints its rows as lines that scripts/bench.sh collects.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace brindlex::bench {

// A cost ratio with what it divides, so that no figure in the table's last
// column leaves the reader to guess which side is over which.
struct Ratio {
  double value = 0;
  std::string numerator;    // e.g. "channel process CPU per body"
  std::string denominator;  // e.g. "libcurl process CPU per body"
  std::string how;          // how the value was taken ("median of the rounds' own"); may be empty
};

// "1.69x = channel process CPU per body / libcurl process CPU per body (median
// of the rounds' own)".
inline std::string RatioText(const Ratio& r) {
  std::string text = fmt::format("{:.2f}x = {} / {}", r.value, r.numerator, r.denominator);
  if (!r.how.empty()) text += " (" + r.how + ")";
  return text;
}

// One row: what was measured, the project's figure, the peers' figures and the
// project's cost against its peer as one or more labelled ratios.
inline void TableRow(const std::string& measure, const std::string& project, const std::string& peer,
                     const std::vector<Ratio>& ratios) {
  std::vector<std::string> texts;
  for (const Ratio& r : ratios) texts.push_back(RatioText(r));
  const std::string ratio_column = texts.empty() ? std::string("-") : fmt::format("{}", fmt::join(texts, "; "));
  std::printf("bench-table| %s | %s | %s | %s |\n", measure.c_str(), project.c_str(), peer.c_str(),
              ratio_column.c_str());
  std::fflush(stdout);
}

// A row with no peer figure to set the project against: no ratio.
inline void TableRow(const std::string& measure, const std::string& project, const std::string& peer = "-") {
  TableRow(measure, project, peer, std::vector<Ratio>{});
}

}  // namespace brindlex::bench
