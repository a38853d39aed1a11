// Throughput of the native HTTP channel against curl on the same loopback
// HTTPS server, in one run: a 100 MiB body streamed through Request and Poll
// (base64 chunks through the 16-event queue) and the same body downloaded by
// libcurl on its own and by the curl command-line tool. After the benchmark
// table, alternating rounds of the channel and libcurl give the ratio (so
// that a busy machine slows both alike), with how far the resident set grew
// while the channel streamed.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/http/http_owner.h"
#include "core/http/internal/transport.h"
#include "tests/http/loopback_https_server.h"

namespace {

using brindlex::http::HTTPOwner;
using brindlex::http::HTTPRequest;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBodyBytes = int64_t{100} << 20;
constexpr int kRounds = 8;
constexpr double kMiB = 1 << 20;

brindlex::http_test::LoopbackHttpsServer* server = nullptr;

std::string BodyURL() { return server->origin() + "/api/v1/bytes?size=" + std::to_string(kBodyBytes); }

// A /proc/self/status field in bytes ("VmRSS", "VmHWM"), or -1.
int64_t StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// Restarts the kernel's peak-RSS count at the current RSS.
bool ResetPeakRSS() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

std::shared_ptr<HTTPOwner> NewOwner() {
  brindlex::config::Config c;
  c.cloud.base_url = server->origin();
  c.log.format = "json";
  c.log.level = "info";
  c.log.output = "file";
  c.log.retention_hours = 1;
  c.log.rotation_interval = "1h";
  c.log.max_file_bytes = 1;
  c.log.max_total_bytes = 1;
  auto made = HTTPOwner::NewHTTPOwner(nullptr, c);
  return made ? *made : nullptr;
}

// Decoded length of a padded base64 text.
int64_t DecodedSize(const std::string& b64) {
  int64_t n = static_cast<int64_t>(b64.size()) / 4 * 3;
  if (!b64.empty() && b64.back() == '=') --n;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') --n;
  return n;
}

// Seconds to stream the whole body through Request and Poll, or nothing
// when it did not arrive whole.
std::optional<double> StreamThroughPoll(HTTPOwner& owner, const std::string& id) {
  const Clock::time_point start = Clock::now();
  HTTPRequest r;
  r.request_id = id;
  r.generation = 1;
  r.url = BodyURL();
  r.body.kind = "none";
  r.environment = server->origin() + "/api/v1";
  if (owner.Request(r)) return std::nullopt;
  int64_t received = 0;
  for (;;) {
    auto [event, err] = owner.Poll(id);
    if (err || !event) return std::nullopt;
    if (event->kind == "chunk") received += DecodedSize(event->data_base64);
    if (event->kind == "terminal") {
      if (event->outcome != "completed" || received != kBodyBytes) return std::nullopt;
      return std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
}

size_t Discard(char*, size_t size, size_t count, void* total) {
  *static_cast<int64_t*>(total) += static_cast<int64_t>(size * count);
  return size * count;
}

// Seconds for libcurl alone to download the body.
std::optional<double> DownloadWithLibcurl(CURL* easy) {
  const std::string url = BodyURL();
  const std::string ca = server->ca_file();
  int64_t received = 0;
  const Clock::time_point start = Clock::now();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  if (curl_easy_perform(easy) != CURLE_OK || received != kBodyBytes) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_HttpPoll100MiB(benchmark::State& state) {
  std::shared_ptr<HTTPOwner> owner = NewOwner();
  int n = 0;
  for (auto _ : state) {
    if (!owner || !StreamThroughPoll(*owner, "b" + std::to_string(n++))) {
      state.SkipWithError("the body did not arrive whole");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBodyBytes);
  if (owner) owner->Close();
}
BENCHMARK(BM_HttpPoll100MiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibcurlDownload100MiB(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  for (auto _ : state) {
    if (!DownloadWithLibcurl(easy)) {
      state.SkipWithError("the body did not arrive whole");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBodyBytes);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_LibcurlDownload100MiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlCommand100MiB(benchmark::State& state) {
  std::vector<std::string> args = {"curl", "-sS", "--fail", "--noproxy", "*", "-o", "/dev/null",
                                   "--cacert", server->ca_file(), BodyURL()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl command failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBodyBytes);
}
BENCHMARK(BM_CurlCommand100MiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Alternating rounds of the channel and libcurl; prints the ratio of their
// mean throughputs and the resident set's growth during each channel body.
int CompareInRounds() {
  std::shared_ptr<HTTPOwner> owner = NewOwner();
  CURL* easy = curl_easy_init();
  double poll_seconds = 0;
  double libcurl_seconds = 0;
  int64_t largest_growth = -1;
  int64_t last_growth = -1;
  for (int round = 0; round < kRounds; ++round) {
    const int64_t rss_before = StatusBytes("VmRSS");
    const bool peak_reset = ResetPeakRSS();
    std::optional<double> poll = owner ? StreamThroughPoll(*owner, "round" + std::to_string(round)) : std::nullopt;
    if (peak_reset) {
      last_growth = StatusBytes("VmHWM") - rss_before;
      largest_growth = std::max(largest_growth, last_growth);
    }
    std::optional<double> direct = DownloadWithLibcurl(easy);
    if (!poll || !direct) {
      std::fprintf(stderr, "round %d: a body did not arrive whole\n", round);
      return 1;
    }
    poll_seconds += *poll;
    libcurl_seconds += *direct;
  }
  curl_easy_cleanup(easy);
  owner->Close();
  const double poll_rate = kRounds * (kBodyBytes / kMiB) / poll_seconds;
  const double libcurl_rate = kRounds * (kBodyBytes / kMiB) / libcurl_seconds;
  std::printf("%d alternating rounds of 100 MiB: http_poll %.0f MiB/s, libcurl %.0f MiB/s, ratio %.0f%% "
              "(target at least 70%%)\n",
              kRounds, poll_rate, libcurl_rate, 100 * poll_rate / libcurl_rate);
  if (largest_growth >= 0) {
    std::printf("resident set growth while streaming one 100 MiB body through http_poll: at most %.2f MiB "
                "(the first body, with the process's own warm-up), %.2f MiB on the last\n",
                static_cast<double>(largest_growth) / kMiB, static_cast<double>(last_growth) / kMiB);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string error;
  std::unique_ptr<brindlex::http_test::LoopbackHttpsServer> started =
      brindlex::http_test::LoopbackHttpsServer::Start(&error);
  if (!started) {
    std::fprintf(stderr, "cannot start the loopback HTTPS server: %s\n", error.c_str());
    return 1;
  }
  server = started.get();
  brindlex::http::internal::SetTestTrustAnchorFile(server->ca_file());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return CompareInRounds();
}
