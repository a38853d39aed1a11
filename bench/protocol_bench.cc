// The work the core library does when it is loaded: decoding and checking the
// thirty contract documents (with their compiled patterns and the prefix
// list) and the event registry.
#include <benchmark/benchmark.h>

#include "core/ids/registry.h"
#include "core/protocol/contracts.h"

namespace {

using brindlex::Error;

void BM_LoadContracts(benchmark::State& state) {
  for (auto _ : state) {
    Error err = brindlex::protocol::CheckContracts(brindlex::protocol::EmbeddedContractDocuments());
    if (err) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_LoadContracts)->Unit(benchmark::kMicrosecond);

void BM_LoadEventRegistry(benchmark::State& state) {
  for (auto _ : state) {
    auto registry = brindlex::observability::loadRegistry(brindlex::observability::EmbeddedRegistryDocument());
    if (!registry) state.SkipWithError(registry.error().text().c_str());
    benchmark::DoNotOptimize(registry);
  }
}
BENCHMARK(BM_LoadEventRegistry)->Unit(benchmark::kMicrosecond);

void BM_LibraryLoadWork(benchmark::State& state) {
  for (auto _ : state) {
    Error err = brindlex::protocol::CheckContracts(brindlex::protocol::EmbeddedContractDocuments());
    auto registry = brindlex::observability::loadRegistry(brindlex::observability::EmbeddedRegistryDocument());
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(registry);
  }
}
BENCHMARK(BM_LibraryLoadWork)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
