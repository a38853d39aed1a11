// Opening a 50 MiB workspace file sent as base64: decode, stage (with and
// without a digest) and hand to a viewer that exits at once; and the
// digest-only reuse, which hashes the cached copy from disk. Besides time,
// each run reports the peak resident memory of the open over what the process
// held before the page's text existed (the text itself included), read from
// the kernel's high-water mark after resetting it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "core/base/encoding.h"
#include "plugins/native_platform/file_preview/file_preview.h"
#include "plugins/native_platform/file_preview/preview_cache.h"
#include "platform/viewer/system_viewer.h"

namespace {

using namespace brindlex;
using namespace brindlex::file_preview;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':') {
      return std::strtol(line.c_str() + len + 1, nullptr, 10);
    }
  }
  return -1;
}

// Lowers the high-water mark to the current RSS; false when the kernel does
// not allow it (the figure is then the process's whole peak).
bool ResetPeak() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, "5", 1) == 1;
  close(fd);
  return ok;
}

struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/preview-bench.XXXXXX";
    dir = mkdtemp(pattern);
    cache_dir = dir + "/cache";
    root = cache_dir + "/" + kCacheRootName;
    env.require_document = [](uint64_t) { return std::optional<std::string>(); };
    env.emergency = [](std::string_view) {};
    env.viewer = std::make_shared<viewer::GioViewer>("/bin/true");
    bytes.resize(kMaxPreviewBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    text = encoding::Base64Encode(bytes);
    digest = sha256_hex(bytes);
  }
  ~Fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }

  std::string dir, cache_dir, root;
  PreviewEnv env;
  std::string bytes, text, digest;
};

// Destroyed when main returns, which removes the scratch directory.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void ReportPeak(benchmark::State& state, long peak_kib) {
  state.counters["peak_MiB"] = benchmark::Counter(static_cast<double>(peak_kib) / 1024.0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMaxPreviewBytes));
}

// with_digest: staged by digest (hash, rename, prune) rather than in a
// one-off directory.
void BM_OpenBase64(benchmark::State& state, bool with_digest) {
  Fixture& f = Shared();
  long peak_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear_root(f.root);
    const long before = StatusKiB("VmRSS");
    std::optional<std::string> text = f.text;  // the page's text, handed over
    ResetPeak();
    state.ResumeTiming();

    CommandOutcome outcome = open_workspace_file(f.env, f.root, "report.pdf", std::move(text),
                                                 with_digest ? std::optional<std::string>(f.digest) : std::nullopt, 0);

    state.PauseTiming();
    if (!outcome) state.SkipWithError(outcome.error().c_str());
    peak_kib = std::max(peak_kib, StatusKiB("VmHWM") - before);
    state.ResumeTiming();
  }
  ReportPeak(state, peak_kib);
}
BENCHMARK_CAPTURE(BM_OpenBase64, without_digest, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenBase64, with_digest, true)->Unit(benchmark::kMillisecond)->UseRealTime();

// The digest-first request once the copy is cached: no bytes travel.
void BM_OpenCachedDigest(benchmark::State& state) {
  Fixture& f = Shared();
  clear_root(f.root);
  if (!open_workspace_file(f.env, f.root, "report.pdf", f.text, f.digest, 0)) {
    state.SkipWithError("staging failed");
    return;
  }
  long peak_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const long before = StatusKiB("VmRSS");
    ResetPeak();
    state.ResumeTiming();

    CommandOutcome outcome = open_workspace_file(f.env, f.root, "report.pdf", std::nullopt, f.digest, 0);

    state.PauseTiming();
    if (!outcome || *outcome != R"({"cache_hit":true,"opened":true})") state.SkipWithError("not a cache hit");
    peak_kib = std::max(peak_kib, StatusKiB("VmHWM") - before);
    state.ResumeTiming();
  }
  ReportPeak(state, peak_kib);
}
BENCHMARK(BM_OpenCachedDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
