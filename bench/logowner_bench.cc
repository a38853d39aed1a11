// The log owner's admission: Offer while the output is blocked (it must stay
// flat, since Offer never waits) and records per second admitted through
// "log_records" batches of 32.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "core/bridge/desktop_bridge.h"
#include "core/logowner/test_doubles.h"

namespace {

using brindlex::desktopclient::testing::Record;
using brindlex::desktopclient::testing::ScriptedOwner;

// The writer is held inside a write and the queue is full, so every Offer
// ends in a drop (info) or at the emergency sink (warn; the sink's own
// output is blocked too, so it fills and then refuses).
void BM_OfferWhileOutputBlocked(benchmark::State& state) {
  const char* level = state.range(0) == 0 ? "info" : "warn";
  ScriptedOwner s;
  s.file->Block();
  s.emergency->Block();
  for (size_t i = 0; i <= brindlex::desktopclient::kLogQueueRecords; ++i) s.owner->Offer(Record("info"), false);
  const std::string record = Record(level, 200);
  for (auto _ : state) benchmark::DoNotOptimize(s.owner->Offer(record, false));
  state.SetLabel(level);
  s.file->Release();
  s.emergency->Release();
  s.owner->Close(std::nullopt);
}
BENCHMARK(BM_OfferWhileOutputBlocked)->Arg(0)->Arg(1);

std::string CallText(const std::string& command) {
  char* reply = DesktopCall(command.c_str());
  std::string text = reply;
  DesktopFree(reply);
  return text;
}

void BM_LogRecordsBatchesOf32(benchmark::State& state) {
  static const bool ready = [] {
    char dir[] = "/tmp/logowner-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return false;
    ::setenv("HOME", dir, 1);
    const std::string config = std::string(dir) + "/desktop.toml";
    std::ofstream(config) << "[cloud]\nbase_url = \"https://app.brindlex.com\"\n";
    CallText(R"({"operation":"initialize","config_path":")" + config + R"("})");
    return CallText(R"({"operation":"start_logging"})").find("error_code") == std::string::npos;
  }();
  if (!ready) {
    state.SkipWithError("start_logging failed");
    return;
  }
  std::string batch = R"({"operation":"log_records","records":[)";
  std::string record = Record("info", 100);
  record.replace(record.find("desktop"), 7, "h5");
  for (int i = 0; i < 32; ++i) batch += (i ? "," : "") + record;
  batch += "]}";
  int64_t accepted = 0;
  for (auto _ : state) {
    const std::string reply = CallText(batch);
    // The statistics carry an "accepted" key too; count only admission texts.
    for (size_t at = 0; (at = reply.find("\"accepted\",", at)) != std::string::npos; ++at) ++accepted;
    if (reply.find("\"accepted\"]") != std::string::npos) ++accepted;
  }
  state.SetItemsProcessed(state.iterations() * 32);
  state.counters["accepted_share"] = static_cast<double>(accepted) / static_cast<double>(state.iterations() * 32);
}
BENCHMARK(BM_LogRecordsBatchesOf32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
