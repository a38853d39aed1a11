// The summary table `make bench` prints after every benchmark has run: each
// benchmark prints its rows as lines that scripts/bench.sh collects.
#pragma once

#include <cstdio>
#include <string>

namespace brindlex::bench {

// One row: what was measured, the project's figure, the peers' figures and
// the cost ratio of the project to its peer.
inline void TableRow(const std::string& measure, const std::string& project, const std::string& peer,
                     const std::string& ratio) {
  std::printf("bench-table| %s | %s | %s | %s |\n", measure.c_str(), project.c_str(), peer.c_str(), ratio.c_str());
  std::fflush(stdout);
}

}  // namespace brindlex::bench
