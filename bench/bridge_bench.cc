// Cost of one round trip through the core's C interface: copy the command,
// decode it, answer "build_information", write the reply and copy it into a
// C allocation, then release it. Run on one thread and on eight at once, the
// way the shell and the plugin's worker pool call the core.
#include <benchmark/benchmark.h>

#include "core/bridge/desktop_bridge.h"

namespace {

void BM_DesktopCallBuildInformation(benchmark::State& state) {
  for (auto _ : state) {
    char* reply = DesktopCall(R"({"operation":"build_information"})");
    benchmark::DoNotOptimize(reply);
    DesktopFree(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DesktopCallBuildInformation)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
