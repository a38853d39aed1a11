// Cost of the core's error summary, which runs on every failing reply, stream
// event and failure record: texts of 200 B, 1 KiB and 64 KiB that read like
// real failures, with a few credentials, URLs, paths and addresses in them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/redaction/core_summary.h"
#include "core/redaction/private_value.h"

namespace {

using brindlex::Error;

// Lines of an error text; most carry nothing private, as in real failures.
const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = {
      "read tcp stream: connection reset by peer while reading chunk 42 of the response body\n",
      "Post \"https://app.brindlex.com/api/v1/sessions?device=dev_01&trace=7f3a9c\": context deadline exceeded\n",
      "retry 3 of 5 after upstream status 503 (request_id=req_01HZX4QK)\n",
      "open /home/alice/.config/brindlex/desktop.toml: permission denied\n",
      "worker stopped: queue drained, 0 records pending, flush took 12 ms\n",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2ln\n",
      "decode response: {\"prompt\": \"summarise my notes\", \"api_key\": \"sk-live-0123456789\", \"status\": 500}\n",
      "dial udp 203.0.113.7:3478: i/o timeout; candidate [2001:db8::7]:50000 failed\n",
      "renderer process exited unexpectedly with status 11; restarting it\n",
      "fetch https://alice:hunter2@mirror.example.net/feed.json failed with status 401\n",
  };
  return lines;
}

// About size bytes of whole lines, starting with a plain one.
std::string ErrorText(size_t size) {
  if (size <= 200) {
    return "http request failed: Post \"https://app.brindlex.com/api/v1/auth/refresh?token=abc123\": "
           "dial tcp 203.0.113.7:443: connect: connection refused (cookie=sid=9f8e7d)";
  }
  std::string text;
  for (size_t i = 0; text.size() < size; ++i) {
    const std::string& line = Lines()[i % Lines().size()];
    if (text.size() + line.size() > size) break;
    text += line;
  }
  return text;
}

void BM_ErrorSummary(benchmark::State& state) {
  const Error err = brindlex::NewError(ErrorText(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(brindlex::desktopclient::ErrorSummary(err));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(err.text().size()));
}
BENCHMARK(BM_ErrorSummary)->Arg(200)->Arg(1024)->Arg(64 * 1024);

// A peer failure: private values to hide, and network addresses too.
void BM_ErrorSummaryOfPeerFailure(benchmark::State& state) {
  const Error err = brindlex::desktopclient::NewPrivateValueError(
      brindlex::NewError(ErrorText(static_cast<size_t>(state.range(0)))), "",
      {"turn-user-17", "hunter2", "turn:turn.example.net:3478", "turn.example.net", "Xq9ufrag", "pwd0123456789abcdef"},
      true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(brindlex::desktopclient::ErrorSummary(err));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(err.text().size()));
}
BENCHMARK(BM_ErrorSummaryOfPeerFailure)->Arg(200)->Arg(1024)->Arg(64 * 1024);

// A short failure with nothing to redact, the most common case.
void BM_ErrorSummaryOfPlainFailure(benchmark::State& state) {
  const Error err = brindlex::NewError("log.level must be debug, info, warn or error");
  for (auto _ : state) {
    benchmark::DoNotOptimize(brindlex::desktopclient::ErrorSummary(err));
  }
}
BENCHMARK(BM_ErrorSummaryOfPlainFailure);

}  // namespace

BENCHMARK_MAIN();
