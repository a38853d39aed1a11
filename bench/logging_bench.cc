// Cost of writing log records: records per second through the contract
// handler, the JSON formatter and the rotating file writer (with the log
// owner's limits, so rotations and budget passes happen as in use), against
// peers writing the same lines to a file in the same directory, and plain
// write(2) of the finished line. The closing lines print the rates and ratios
// (of their medians when run with --benchmark_repetitions;
// --benchmark_enable_random_interleaving spreads the noise of a busy machine
// over all of them). Then ours and the formatting peer take turns in rounds
// (bench/rounds.h): each round times a run of records on each side, the side
// going first alternating, and the ratio is taken within each round, where
// both met the same load (--rounds=N, 15 by default).
//
// The peer of record is spdlog's rotating file sink flushed after every
// record (each record reaches the file at once, as ours do), given the same
// record's fields and building the same line per record as a spdlog user
// would: spdlog's pattern writes the record's own time and its level, and fmt
// formats the message and the other fields into the rest of the JSON object.
// Handing spdlog the finished line instead would leave it nothing to format
// while our path turns the record's values into text, so that row (kept as a
// second peer) only bounds what spdlog's sink costs. The formatting peer is
// still favoured: it knows its texts need no JSON escaping and checks no
// contract, and its fields are plain values where ours arrive as a record
// that is consumed. Setup checks that it writes our line byte for byte.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "bench/bench_table.h"
#include "bench/rounds.h"
#include "core/logging/handler.h"
#include "core/logging/log_record.h"
#include "core/logging/rotating_writer.h"

namespace {

using brindlex::logging::Config;
using brindlex::logging::Logger;
using brindlex::logging::LoggerOptions;

// A native record as the log owner writes it: the contract members and a few
// details.
constexpr std::string_view kRecordJson =
    R"({"component":"desktop","event":"application.diagnostic","phase":"completed","outcome":"success",)"
    R"("direction":"internal","transport":"http","trace_id":"trace_8f3a9c2b7d1e4f60a5b3c9d2e1f0a7b6",)"
    R"("event_id":"log_ab3kq7mz2xw4p5r6t8y9c2d3fg","message":"http request finished",)"
    R"("time":"2026-12-16T08:09:11.688851159Z","level":"info","request_id":"req_01HZX4QK9V",)"
    R"("status":200,"duration_ms":41.5,"route":{"method":"POST","path":"/api/v1/sessions","attempt":1}})";

struct Setup {
  std::string dir;
  Logger logger;
  brindlex::desktopclient::logRecord record;
  std::string line;  // the line the handler writes for record

  Setup() {
    std::string pattern = (std::filesystem::temp_directory_path() / "logging_bench_XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    Config cfg;
    cfg.format = "json";
    cfg.level = "info";
    cfg.output = "file";
    cfg.dir = dir + "/logs";
    cfg.retention_hours = 72;
    cfg.rotation_interval = std::chrono::hours(1);
    cfg.max_file_bytes = 10 << 20;
    cfg.max_total_bytes = 100 << 20;
    LoggerOptions options;
    options.component = "desktop";
    logger = *brindlex::logging::NewWithOptions("desktop", cfg, options);
    record = *brindlex::desktopclient::decodeLogRecord(kRecordJson);
    if (logger.handler->Handle(record.record)) std::abort();
    std::ifstream in(cfg.dir + "/desktop.log");
    std::getline(in, line);
    line.push_back('\n');
  }
  ~Setup() {
    logger.closer->Close();
    std::filesystem::remove_all(dir);
  }
};

// Records waiting for the writer: the log owner's queue holds at most 128.
constexpr size_t kPoolRecords = 128;

Setup* g_setup = nullptr;

Setup& Shared() {
  if (g_setup == nullptr) g_setup = new Setup();
  return *g_setup;
}

// The baseline: the finished line with one write(2) each, nothing else.
void BM_RawWrite(benchmark::State& state) {
  Setup& s = Shared();
  const std::string path = s.dir + "/raw.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  for (auto _ : state) {
    if (::write(fd, s.line.data(), s.line.size()) != static_cast<ssize_t>(s.line.size())) {
      state.SkipWithError("write failed");
    }
  }
  ::close(fd);
  ::unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.line.size()));
}
BENCHMARK(BM_RawWrite);

// The record's fields as a spdlog user holds them: plain texts and numbers.
struct PeerFields {
  std::chrono::system_clock::time_point time;
  std::string message, component, direction, event, event_id, outcome, phase, request_id, method, path, trace_id,
      transport;
  double duration_ms = 0, status = 0, attempt = 0;

  explicit PeerFields(const brindlex::logging::Record& r) : message(r.message) {
    time = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(r.time.unix_seconds) +
                                                                         std::chrono::nanoseconds(r.time.nanos)));
    auto find = [](const std::vector<brindlex::logging::Attr>& attrs, std::string_view key) {
      for (const auto& a : attrs) {
        if (a.key == key) return &a.value;
      }
      std::fprintf(stderr, "record has no %.*s\n", static_cast<int>(key.size()), key.data());
      std::abort();
    };
    auto text = [&](std::string_view key) { return std::string(find(r.attrs, key)->string_value()); };
    component = text("component");
    direction = text("direction");
    event = text("event");
    event_id = text("event_id");
    outcome = text("outcome");
    phase = text("phase");
    request_id = text("request_id");
    trace_id = text("trace_id");
    transport = text("transport");
    duration_ms = find(r.attrs, "duration_ms")->float64_value();
    status = find(r.attrs, "status")->float64_value();
    const std::vector<brindlex::logging::Attr>& route = find(r.attrs, "route")->group();
    attempt = find(route, "attempt")->float64_value();
    method = std::string(find(route, "method")->string_value());
    path = std::string(find(route, "path")->string_value());
  }
};

// spdlog's rotating sink with the same file size limit, flushed after every
// record; spdlog's pattern writes the time (UTC, as the record's is) and the
// level.
std::unique_ptr<spdlog::logger> PeerLogger(const std::string& file, const std::string& pattern) {
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, 10 << 20, 10);
  auto logger = std::make_unique<spdlog::logger>("bench", sink);
  logger->set_pattern(pattern, spdlog::pattern_time_type::utc);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// One record through the formatting peer: fmt formats the fields into the
// peer's buffer, spdlog adds time and level and writes the line.
void PeerLog(spdlog::logger& logger, fmt::memory_buffer& buffer, const PeerFields& f) {
  buffer.clear();
  fmt::format_to(std::back_inserter(buffer),
                 R"("message":"{}","component":"{}","direction":"{}","duration_ms":{},"event":"{}",)"
                 R"("event_id":"{}","outcome":"{}","phase":"{}","request_id":"{}",)"
                 R"("route":{{"attempt":{},"method":"{}","path":"{}"}},"status":{},"trace_id":"{}","transport":"{}")",
                 f.message, f.component, f.direction, f.duration_ms, f.event, f.event_id, f.outcome, f.phase,
                 f.request_id, f.attempt, f.method, f.path, f.status, f.trace_id, f.transport);
  logger.log(f.time, spdlog::source_loc{}, spdlog::level::info, spdlog::string_view_t(buffer.data(), buffer.size()));
}

constexpr char kPeerPattern[] = R"({"time":"%Y-%m-%dT%H:%M:%S.%FZ","level":"%l",%v})";

// The formatting peer writes the line ours writes for the record, or the
// comparison is void.
void CheckPeerLine(const Setup& s) {
  const std::string file = s.dir + "/spdlog-check/desktop.log";
  {
    auto logger = PeerLogger(file, kPeerPattern);
    fmt::memory_buffer buffer;
    PeerLog(*logger, buffer, PeerFields(s.record.record));
  }
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  line.push_back('\n');
  if (line != s.line) {
    std::fprintf(stderr, "the spdlog peer writes\n%sinstead of\n%s", line.c_str(), s.line.c_str());
    std::abort();
  }
}

// The peer of record: spdlog and fmt format the record's fields per record.
void BM_SpdlogRotatingFlushed(benchmark::State& state) {
  Setup& s = Shared();
  CheckPeerLine(s);
  auto logger = PeerLogger(s.dir + "/spdlog/desktop.log", kPeerPattern);
  const PeerFields fields(s.record.record);
  fmt::memory_buffer buffer;
  for (auto _ : state) PeerLog(*logger, buffer, fields);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.line.size()));
}
BENCHMARK(BM_SpdlogRotatingFlushed);

// The second peer: the same sink given the finished line as the whole
// message, so spdlog formats nothing.
void BM_SpdlogRotatingFlushedPreformatted(benchmark::State& state) {
  Setup& s = Shared();
  auto logger = PeerLogger(s.dir + "/spdlog-preformatted/desktop.log", "%v");
  const std::string_view message(s.line.data(), s.line.size() - 1);  // spdlog ends the line itself
  for (auto _ : state) logger->info(message);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.line.size()));
}
BENCHMARK(BM_SpdlogRotatingFlushedPreformatted);

// The writer thread gets each record once and moves it into the handler; a
// pool of copies made outside the timing stands in for the records that
// admission built on the callers' threads.
void RunHandler(benchmark::State& state, const brindlex::logging::contractHandler& handler) {
  const Setup& s = Shared();
  std::vector<brindlex::logging::Record> pool;
  size_t next = 0;
  for (auto _ : state) {
    if (next == pool.size()) {
      state.PauseTiming();
      pool.assign(kPoolRecords, s.record.record);
      next = 0;
      state.ResumeTiming();
    }
    if (handler.Handle(std::move(pool[next++]))) state.SkipWithError("handle failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.line.size()));
}

void BM_HandlerToRotatingFile(benchmark::State& state) { RunHandler(state, *Shared().logger.handler); }
BENCHMARK(BM_HandlerToRotatingFile);

class Discard : public brindlex::logging::LogWriter {
 public:
  brindlex::logging::WriteResult Write(std::string_view bytes) override { return {bytes.size(), {}}; }
};

// The handler and formatter alone: the same records to an output that
// takes every line without a system call.
void BM_HandlerToDiscard(benchmark::State& state) {
  Config cfg;
  cfg.output = "stdout";
  LoggerOptions options;
  options.writer = std::make_shared<Discard>();
  Logger logger = *brindlex::logging::NewWithOptions("desktop", cfg, options);
  RunHandler(state, *logger.handler);
}
BENCHMARK(BM_HandlerToDiscard);

// The rotating writer alone, with the same limits, on the finished line.
void BM_RotatingWriterOnly(benchmark::State& state) {
  Setup& s = Shared();
  Config cfg;
  cfg.dir = s.dir + "/writer";
  cfg.max_file_bytes = 10 << 20;
  cfg.max_total_bytes = 100 << 20;
  auto writer = *brindlex::logging::openManagedLogFile("bench", cfg, std::chrono::hours(1), nullptr);
  for (auto _ : state) {
    if (writer->Write(s.line).error) state.SkipWithError("write failed");
  }
  writer->Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RotatingWriterOnly);


// Admission runs on the submitting thread, before the writer sees a record.
void BM_DecodeLogRecord(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(brindlex::desktopclient::decodeLogRecord(kRecordJson));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeLogRecord);

// Records per side and round: about a tenth of a second of writing.
constexpr size_t kRoundRecords = 256 * kPoolRecords;

// Records per second through the handler for one turn; only the handling is
// timed, the pool's copies are made between the timed stretches.
double HandlerTurn(const Setup& s) {
  std::vector<brindlex::logging::Record> pool;
  std::chrono::steady_clock::duration busy{};
  for (size_t done = 0; done < kRoundRecords; done += kPoolRecords) {
    pool.assign(kPoolRecords, s.record.record);
    const auto start = std::chrono::steady_clock::now();
    for (brindlex::logging::Record& r : pool) {
      if (s.logger.handler->Handle(std::move(r))) std::abort();
    }
    busy += std::chrono::steady_clock::now() - start;
  }
  return kRoundRecords / std::chrono::duration<double>(busy).count();
}

// The formatting peer's turn, timed in the same stretches.
double PeerTurn(spdlog::logger& logger, fmt::memory_buffer& buffer, const PeerFields& fields) {
  std::chrono::steady_clock::duration busy{};
  for (size_t done = 0; done < kRoundRecords; done += kPoolRecords) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kPoolRecords; ++i) PeerLog(logger, buffer, fields);
    busy += std::chrono::steady_clock::now() - start;
  }
  return kRoundRecords / std::chrono::duration<double>(busy).count();
}

// The first figure of /proc/loadavg (the one-minute load), or "?".
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string load;
  return in >> load ? load : "?";
}

brindlex::bench::RoundFigures Rounds(int rounds) {
  Setup& s = Shared();
  CheckPeerLine(s);
  auto logger = PeerLogger(s.dir + "/spdlog-rounds/desktop.log", kPeerPattern);
  const PeerFields fields(s.record.record);
  fmt::memory_buffer buffer;
  brindlex::bench::RoundFigures figures;
  // A turn each before the rounds, so that no round pays for first use.
  HandlerTurn(s);
  PeerTurn(*logger, buffer, fields);
  for (int round = 0; round < rounds; ++round) {
    double ours, peer;
    if (round % 2 == 0) {
      ours = HandlerTurn(s);
      peer = PeerTurn(*logger, buffer, fields);
    } else {
      peer = PeerTurn(*logger, buffer, fields);
      ours = HandlerTurn(s);
    }
    figures.Add(ours, peer);
  }
  return figures;
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median over repetitions when there were several, else the one run.
  double Rate(const std::string& name) const {
    auto it = rates_.find(name + "_median");
    if (it == rates_.end()) it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // By default every measure runs in 9 repetitions in a shuffled order, so
  // the rates are medians taken over the same stretch of a busy
  // machine; flags given on the command line come later and win.
  const int rounds = brindlex::bench::RoundsArgument(argc, argv, 15);
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (!std::string_view(argv[i]).starts_with("--rounds=")) args.push_back(argv[i]);
  }
  char repetitions[] = "--benchmark_repetitions=9";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleaving, aggregates});
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  argc = count;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double handler = reporter.Rate("BM_HandlerToRotatingFile");
  const double raw = reporter.Rate("BM_RawWrite");
  const double spdlog_rate = reporter.Rate("BM_SpdlogRotatingFlushed");
  const double preformatted = reporter.Rate("BM_SpdlogRotatingFlushedPreformatted");
  if (handler > 0 && raw > 0 && spdlog_rate > 0 && preformatted > 0) {
    std::printf("medians of the repetitions; handler and rotating writer: %.0f records/s; spdlog rotating sink flushed "
                "per record, formatting the fields: %.0f records/s (ratio %.2f, target >= 1.00); the same given the "
                "finished line: %.0f records/s (ratio %.2f); plain write(2): %.0f records/s (ratio %.2f)\n",
                handler, spdlog_rate, handler / spdlog_rate, preformatted, handler / preformatted, raw, handler / raw);
    brindlex::bench::TableRow(
        fmt::format("log records, {}-byte JSON lines", Shared().line.size()), fmt::format("{:.0f}k/s", handler / 1e3),
        fmt::format("spdlog rotating sink, flushed per record, formatting the fields {:.0f}k/s, given the finished "
                    "line {:.0f}k/s; write(2) {:.0f}k/s",
                    spdlog_rate / 1e3, preformatted / 1e3, raw / 1e3),
        {brindlex::bench::Ratio{spdlog_rate / handler, "our time per record",
                                "spdlog's time per record, formatting the fields", "medians of the repetitions"}});
  }
  const std::string load_before = LoadAverage();
  const brindlex::bench::RoundFigures figures = Rounds(rounds);
  std::printf("%d rounds of %zu records a side, ours and the formatting peer taking turns (load %s, then %s)\n  %s\n",
              rounds, kRoundRecords, load_before.c_str(), LoadAverage().c_str(),
              brindlex::bench::RoundsLine("records/s", figures, "spdlog formatting the fields", "{:.0f}", true).c_str());
  delete g_setup;  // closes the logger and removes the files
  benchmark::Shutdown();
  return 0;
}
