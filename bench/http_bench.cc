// The native HTTP channel against its peers on one loopback HTTPS server (a
// small OpenSSL server, bench/https_server.cc, that one libcurl client cannot
// saturate): the page's way through DesktopCall ("http_request", then
// "http_poll" until the terminal event), libcurl in this process with one
// kept-alive handle, and the curl tool. Two measures: one 100 MiB body, and
// 1,000 requests of 1 KiB one after another. The clients take turns within
// each round (the in-process ones fetch the body twice, once on the way
// there and once on the way back, and make their small requests a tenth at a
// time), so a busy machine slows them alike; the medians of the rounds and
// the ratios are printed, and the resident set's growth while the channel
// streams.
#include <curl/curl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_table.h"
#include "bench/rounds.h"
#include "core/bridge/desktop_bridge.h"
#include "core/http/internal/transport.h"
#include "tests/http/loopback_https_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using brindlex::bench::Median;

constexpr int64_t kBodyBytes = int64_t{100} << 20;
constexpr int64_t kSmallBytes = 1024;
constexpr int kSmallRequests = 1000;
// The in-process clients take turns at their small requests in blocks of
// kSmallRequests / kSmallBlocks within each round, so that both meet the
// same moments of a busy machine; the curl tool makes its requests in one
// run (a process, and a connection, per run).
constexpr int kSmallBlocks = 10;
int rounds = 21;  // --rounds=N; each round takes about two seconds
bool bodies_only = false;  // --bodies-only: no small requests, for profiling the body
bool small_only = false;   // --small-only: no bodies, for profiling the small requests
constexpr double kMiB = 1 << 20;

brindlex::http_test::LoopbackHttpsServer* server = nullptr;

std::string BytesURL(int64_t size) { return server->origin() + "/api/v1/bytes?size=" + std::to_string(size); }

// A /proc/self/status field in bytes ("VmRSS", "VmHWM"), or -1.
int64_t StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

size_t Keep(char* data, size_t size, size_t count, void* text) {
  static_cast<std::string*>(text)->append(data, size * count);
  return size * count;
}

// CPU seconds (user and system, to the microsecond) the server used so far,
// as it answers itself on a connection of its own, or -1.
double ServerCPUSeconds() {
  static CURL* const easy = [] {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Keep);
    return e;
  }();
  const std::string url = server->origin() + "/api/v1/cpu";
  const std::string ca = server->ca_file();
  std::string text;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &text);
  if (curl_easy_perform(easy) != CURLE_OK || text.empty()) return -1;
  return std::stod(text) / 1e6;
}

// CPU seconds the threads of this process named name used so far: the
// channel's workers are "http.worker", so the poller's share is the rest.
double ThreadCPUSeconds(std::string_view name) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) continue;
    // Linux's CPU clock of one thread of this process, to the nanosecond:
    // the thread's id, inverted and shifted, marked as a per-thread clock.
    const auto tid = static_cast<clockid_t>(std::stol(task.path().filename().string()));
    const clockid_t clock = static_cast<clockid_t>((~tid << 3) | 4 | 2);
    timespec used{};
    if (::clock_gettime(clock, &used) == 0) total += used.tv_sec + used.tv_nsec / 1e9;
  }
  return total;
}

// CPU seconds this process and its finished children (the curl tool) used
// so far.
double OwnCPUSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
             usage.ru_stime.tv_usec / 1e6;
  }
  return total;
}

// Restarts the kernel's peak-RSS count at the current RSS.
bool ResetPeakRSS() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

std::string Call(const std::string& command) {
  char* raw = DesktopCall(command.c_str());
  std::string reply(raw);
  DesktopFree(raw);
  return reply;
}

// The channel as the page drives it. Every event reply is read only as far as
// the page must: its kind, and the length of a chunk's base64.
class Channel {
 public:
  bool Open(const std::string& home) {
    ::setenv("HOME", home.c_str(), 1);
    const std::string config = home + "/desktop.toml";
    std::ofstream(config) << "[cloud]\nbase_url = \"" << server->origin() << "\"\n";
    return Call(R"({"operation":"initialize","config_path":")" + config + R"("})").find("error_code") ==
               std::string::npos &&
           Call(R"({"operation":"begin_document","document_epoch":1})") == "{}";
  }

  void Close() { Call(R"({"operation":"shutdown","shutdown_budget_ms":3000})"); }

  // The body's length as the page received it, or nothing on any failure.
  std::optional<int64_t> Fetch(int64_t size) {
    const std::string id = "r" + std::to_string(next_id_++);
    const std::string request = R"({"operation":"http_request","document_epoch":1,"request":{"request_id":")" +
                                id + R"(","generation":1,"url":")" + BytesURL(size) +
                                R"(","body":{"kind":"none"},"environment":")" + server->origin() + R"(/api/v1"}})";
    if (Call(request) != "{}") return std::nullopt;
    const std::string poll = R"({"operation":"http_poll","document_epoch":1,"request_id":")" + id + R"("})";
    int64_t received = 0;
    for (;;) {
      char* raw = DesktopCall(poll.c_str());
      std::string_view reply(raw);
      std::optional<int64_t> chunk;
      const bool terminal = reply.starts_with(R"({"result":{"kind":"terminal")");
      // A chunk's base64 is passed over once, by its length: the members
      // after it are read in what follows it.
      constexpr std::string_view kChunk = R"({"result":{"kind":"chunk","data_base64":")";
      if (reply.starts_with(kChunk)) {
        const size_t end = reply.find('"', kChunk.size());
        if (end == std::string_view::npos) {
          DesktopFree(raw);
          return std::nullopt;
        }
        chunk = DecodedSize(reply.substr(kChunk.size(), end - kChunk.size()));
        reply.remove_prefix(end);
      }
      const bool completed = reply.find(R"("outcome":"completed")") != std::string_view::npos;
      const bool failed = reply.find("error_code") != std::string_view::npos;
      DesktopFree(raw);
      if (failed) return std::nullopt;
      if (chunk) received += *chunk;
      if (terminal) return completed ? std::optional<int64_t>(received) : std::nullopt;
    }
  }

 private:
  static int64_t DecodedSize(std::string_view b64) {
    int64_t n = static_cast<int64_t>(b64.size()) / 4 * 3;
    if (b64.ends_with("==")) return n - 2;
    if (b64.ends_with("=")) return n - 1;
    return n;
  }

  int next_id_ = 0;
};

size_t Discard(char*, size_t size, size_t count, void* total) {
  *static_cast<int64_t*>(total) += static_cast<int64_t>(size * count);
  return size * count;
}

std::optional<int64_t> FetchWithLibcurl(CURL* easy, int64_t size) {
  const std::string url = BytesURL(size);
  int64_t received = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  if (curl_easy_perform(easy) != CURLE_OK) return std::nullopt;
  return received;
}

// The curl tool fetching `count` bodies of `size` bytes in one run (one
// kept-alive connection, as libcurl in process).
bool FetchWithCurlTool(int64_t size, int count, const std::string& dir) {
  const std::string config = dir + "/curl.conf";
  {
    std::ofstream out(config);
    for (int i = 0; i < count; ++i) out << "url = \"" << BytesURL(size) << "\"\noutput = \"/dev/null\"\n";
  }
  std::vector<std::string> args = {"curl", "-sS", "--fail", "--noproxy", "*", "--cacert", server->ca_file(),
                                   "--config", config};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  return posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) >= 0 &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The server's lines about the connections it accepted ("TLS <version>
// <cipher>") since the last call.
std::vector<std::string> NewConnectionLines() {
  static std::streamoff read = 0;
  std::ifstream log(server->dir() + "/server.log");
  log.seekg(read);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(log, line)) {
    if (log.eof()) break;  // a line still being written
    read += static_cast<std::streamoff>(line.size()) + 1;
    if (line.starts_with("TLS ")) lines.push_back(line.substr(4));
  }
  return lines;
}

// Seconds that fn took, or nothing when it failed.
std::optional<double> Timed(const std::function<bool()>& fn) {
  const Clock::time_point start = Clock::now();
  if (!fn()) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Client {
  const char* name;
  std::function<bool()> body;   // one 100 MiB body
  std::function<bool(int)> small;  // that many requests of kSmallBytes
  // Runs in this process: two bodies a round, small requests in kSmallBlocks
  // blocks.
  bool in_process = true;
  std::vector<double> body_seconds;
  std::vector<double> small_seconds;
  std::vector<double> body_cpu;         // the client's CPU seconds for the body
  std::vector<double> body_server_cpu;  // the server's, meanwhile
  std::vector<double> body_worker_cpu;  // of the client's, the channel's workers' share
  std::vector<double> small_cpu;        // the client's CPU seconds for the small requests
  std::vector<double> small_server_cpu;  // the server's, meanwhile
  std::vector<size_t> connections;      // connections the client opened in each round
  std::set<std::string> tls;            // the protocol and cipher of its connections

  // The connections opened since the last look, as the client's in this round.
  void NoteConnections(const std::vector<std::string>& opened) {
    connections.back() += opened.size();
    tls.insert(opened.begin(), opened.end());
  }
};

// only: the names of the clients to run (all when empty), for profiling one.
int Run(const std::string& dir, const std::vector<std::string>& only) {
  Channel channel;
  if (!channel.Open(dir)) {
    std::fprintf(stderr, "the channel did not initialise\n");
    return 1;
  }
  CURL* easy = curl_easy_init();
  const std::string ca = server->ca_file();
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);

  auto fetches = [](const std::function<std::optional<int64_t>(int64_t)>& fetch, int64_t size, int count) {
    for (int i = 0; i < count; ++i) {
      if (fetch(size) != size) return false;
    }
    return true;
  };
  auto through_channel = [&](int64_t size) { return channel.Fetch(size); };
  auto through_libcurl = [&](int64_t size) { return FetchWithLibcurl(easy, size); };
  std::vector<Client> clients = {
      {"channel", [&] { return fetches(through_channel, kBodyBytes, 1); },
       [&](int count) { return fetches(through_channel, kSmallBytes, count); }, true, {}, {}, {}, {}, {}, {}, {}, {},
       {}},
      {"libcurl", [&] { return fetches(through_libcurl, kBodyBytes, 1); },
       [&](int count) { return fetches(through_libcurl, kSmallBytes, count); }, true, {}, {}, {}, {}, {}, {}, {}, {},
       {}},
      {"curl tool", [&] { return FetchWithCurlTool(kBodyBytes, 1, dir); },
       [&](int count) { return FetchWithCurlTool(kSmallBytes, count, dir); }, false, {}, {}, {}, {}, {}, {}, {}, {},
       {}},
  };

  if (!only.empty()) {
    std::erase_if(clients, [&](const Client& c) { return std::find(only.begin(), only.end(), c.name) == only.end(); });
    if (clients.empty()) {
      std::fprintf(stderr, "no client of that name: channel, libcurl, \"curl tool\"\n");
      return 1;
    }
  }
  // The server's CPU is read on a connection of its own, made here, so that
  // every later connection is a client's.
  if (ServerCPUSeconds() < 0) {
    std::fprintf(stderr, "the server did not tell its CPU time\n");
    return 1;
  }
  (void)NewConnectionLines();
  int64_t largest_growth = -1;
  for (int round = 0; round < rounds; ++round) {
    for (Client& client : clients) {
      for (std::vector<double>* figures : {&client.body_seconds, &client.body_cpu, &client.body_server_cpu,
                                           &client.body_worker_cpu, &client.small_seconds, &client.small_cpu,
                                           &client.small_server_cpu}) {
        figures->push_back(0);
      }
      client.connections.push_back(0);
    }
    // Each round starts with the next client, so that no client always runs
    // right after the same other one. The in-process clients fetch the body
    // twice, the second time in the reverse order, so that a host that slows
    // down or speeds up within the round weighs on both alike; their figures
    // are per body.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t turn = 0; turn < clients.size(); ++turn) {
        const size_t place = pass == 0 ? turn : clients.size() - 1 - turn;
        Client& client = clients[(place + static_cast<size_t>(round)) % clients.size()];
        if (pass == 1 && !client.in_process) continue;
        const double share = client.in_process ? 0.5 : 1;
        const int64_t rss_before = StatusBytes("VmRSS");
        const bool peak_reset = std::string_view(client.name) == "channel" && ResetPeakRSS();
        const double cpu_before = OwnCPUSeconds();
        const double server_before = ServerCPUSeconds();
        const double worker_before = ThreadCPUSeconds("http.worker");
        std::optional<double> body = small_only ? std::optional<double>(1) : Timed(client.body);
        client.body_worker_cpu.back() += share * (ThreadCPUSeconds("http.worker") - worker_before);
        client.body_cpu.back() += share * (OwnCPUSeconds() - cpu_before);
        client.body_server_cpu.back() += share * (ServerCPUSeconds() - server_before);
        if (peak_reset) largest_growth = std::max(largest_growth, StatusBytes("VmHWM") - rss_before);
        if (!body) {
          std::fprintf(stderr, "round %d: %s did not receive every body whole\n", round, client.name);
          return 1;
        }
        client.body_seconds.back() += share * *body;
        client.NoteConnections(NewConnectionLines());
      }
    }
    // The small requests: every block's turns start with the next client.
    for (int block = 0; block < kSmallBlocks && !bodies_only; ++block) {
      for (size_t turn = 0; turn < clients.size(); ++turn) {
        Client& client = clients[(turn + static_cast<size_t>(round + block)) % clients.size()];
        if (!client.in_process && block > 0) continue;
        const int count = client.in_process ? kSmallRequests / kSmallBlocks : kSmallRequests;
        const double cpu_before = OwnCPUSeconds();
        const double server_before = ServerCPUSeconds();
        std::optional<double> small = Timed([&] { return client.small(count); });
        client.small_cpu.back() += OwnCPUSeconds() - cpu_before;
        client.small_server_cpu.back() += ServerCPUSeconds() - server_before;
        if (!small) {
          std::fprintf(stderr, "round %d: %s did not receive every body whole\n", round, client.name);
          return 1;
        }
        client.small_seconds.back() += *small;
        client.NoteConnections(NewConnectionLines());
      }
    }
    if (bodies_only) {
      for (Client& client : clients) client.small_seconds.back() = 1;
    }
  }
  curl_easy_cleanup(easy);
  channel.Close();

  std::printf("%d alternating rounds; medians (all rounds)\n", rounds);
  for (const Client& client : clients) {
    std::printf("  %-9s 100 MiB body %6.0f MiB/s (", client.name, kBodyBytes / kMiB / Median(client.body_seconds));
    for (double s : client.body_seconds) std::printf(" %.0f", kBodyBytes / kMiB / s);
    std::printf(" )   1 KiB request %6.1f us (", Median(client.small_seconds) * 1e6 / kSmallRequests);
    for (double s : client.small_seconds) std::printf(" %.1f", s * 1e6 / kSmallRequests);
    std::printf(" )\n");
  }
  // CPU time moves less than wall time on a busy machine: the client's own
  // work per body, and the server's, whose inverse is the most the fixture
  // could serve with a core of its own.
  for (const Client& client : clients) {
    std::printf("  %-9s CPU per 100 MiB body: client %.3f s, server %.3f s (server alone at most %.0f MiB/s)\n",
                client.name, Median(client.body_cpu), Median(client.body_server_cpu),
                kBodyBytes / kMiB / Median(client.body_server_cpu));
  }
  // Per small request: the client's CPU (all its threads) and the server's;
  // and the connections each client opened per round (its body's, its small
  // requests' and none else when it keeps its connection alive).
  for (const Client& client : clients) {
    std::vector<double> per_request;
    for (double s : client.small_cpu) per_request.push_back(s * 1e6 / kSmallRequests);
    std::vector<double> server_per_request;
    for (double s : client.small_server_cpu) server_per_request.push_back(s * 1e6 / kSmallRequests);
    std::printf("  %-9s CPU per 1 KiB request: client %.1f us (", client.name, Median(per_request));
    for (double us : per_request) std::printf(" %.1f", us);
    std::printf(" ), server %.1f us; connections per round:", Median(server_per_request));
    for (size_t n : client.connections) std::printf(" %zu", n);
    std::printf("\n");
  }
  // The channel's client side runs on two threads: its worker (TLS, the
  // socket, the copy into a chunk) and the poller (base64, the reply).
  for (const Client& client : clients) {
    if (std::string_view(client.name) != "channel") continue;
    std::vector<double> poller;
    for (size_t i = 0; i < client.body_cpu.size(); ++i) poller.push_back(client.body_cpu[i] - client.body_worker_cpu[i]);
    std::printf("  channel   CPU per 100 MiB body by thread: worker %.3f s (", Median(client.body_worker_cpu));
    for (double s : client.body_worker_cpu) std::printf(" %.3f", s);
    std::printf(" ), poller and the rest %.3f s (", Median(poller));
    for (double s : poller) std::printf(" %.3f", s);
    std::printf(" )\n");
  }
  // A cipher that costs less on one side would make the comparison unfair.
  std::set<std::string> every_tls;
  for (const Client& client : clients) {
    std::string seen;
    for (const std::string& tls : client.tls) seen += " " + tls;
    std::printf("  %-9s TLS:%s\n", client.name, seen.c_str());
    every_tls.insert(client.tls.begin(), client.tls.end());
  }
  if (every_tls.size() != 1) {
    std::fprintf(stderr, "the clients did not all use one protocol and cipher\n");
    return 1;
  }
  // The ratios need the channel and libcurl; the table also the curl tool.
  if (clients.size() < 2 || std::string_view(clients[1].name) != "libcurl") return 0;
  const double channel_rate = kBodyBytes / kMiB / Median(clients[0].body_seconds);
  const double libcurl_rate = kBodyBytes / kMiB / Median(clients[1].body_seconds);
  const double channel_us = Median(clients[0].small_seconds) * 1e6 / kSmallRequests;
  const double libcurl_us = Median(clients[1].small_seconds) * 1e6 / kSmallRequests;
  std::printf("channel / libcurl throughput: %.0f%% (target at least 80%%); small request cost %.2fx libcurl "
              "(target at most 1.5x)\n",
              100 * channel_rate / libcurl_rate, channel_us / libcurl_us);
  // The two ran one after the other within each round, so the ratio of a
  // round holds even when the machine's load changes between rounds.
  std::vector<double> body_ratios;
  std::vector<double> small_ratios;
  for (int round = 0; round < rounds; ++round) {
    body_ratios.push_back(clients[1].body_seconds[round] / clients[0].body_seconds[round]);
    small_ratios.push_back(clients[0].small_seconds[round] / clients[1].small_seconds[round]);
  }
  std::printf("median of the rounds' own ratios: throughput %.0f%% (", 100 * Median(body_ratios));
  for (double r : body_ratios) std::printf(" %.0f", 100 * r);
  std::printf(" ), small request cost %.2fx (", Median(small_ratios));
  for (double r : small_ratios) std::printf(" %.2f", r);
  std::printf(" )\n");
  // CPU time per body moves less with the machine's load than wall time:
  // libcurl's client against the channel's worker (its busiest thread) and
  // against the channel's whole client side, round by round.
  std::vector<double> worker_cpu_ratios;
  std::vector<double> client_cpu_ratios;
  for (int round = 0; round < rounds; ++round) {
    worker_cpu_ratios.push_back(clients[1].body_cpu[round] / clients[0].body_worker_cpu[round]);
    client_cpu_ratios.push_back(clients[1].body_cpu[round] / clients[0].body_cpu[round]);
  }
  std::printf("CPU per body, median of the rounds' own ratios: libcurl / the channel's worker %.0f%% (",
              100 * Median(worker_cpu_ratios));
  for (double r : worker_cpu_ratios) std::printf(" %.0f", 100 * r);
  std::printf(" ), libcurl / the channel's whole client %.0f%% (", 100 * Median(client_cpu_ratios));
  for (double r : client_cpu_ratios) std::printf(" %.0f", 100 * r);
  std::printf(" )\n");
  if (largest_growth >= 0) {
    std::printf("resident set growth while the channel streamed a 100 MiB body: at most %.2f MiB\n",
                static_cast<double>(largest_growth) / kMiB);
  }
  if (clients.size() != 3) return 0;
  const double tool_rate = kBodyBytes / kMiB / Median(clients[2].body_seconds);
  const double tool_us = Median(clients[2].small_seconds) * 1e6 / kSmallRequests;
  // The 1 KiB requests' whole-process CPU, round by round, beside their wall
  // time: on a busy host the wall time mostly waits for a processor.
  std::vector<double> small_cpu_ratios;
  for (int round = 0; round < rounds; ++round) {
    small_cpu_ratios.push_back(clients[0].small_cpu[round] / clients[1].small_cpu[round]);
  }
  const double channel_small_cpu_us = Median(clients[0].small_cpu) * 1e6 / kSmallRequests;
  const double libcurl_small_cpu_us = Median(clients[1].small_cpu) * 1e6 / kSmallRequests;
  const std::string rounds_own = "median of the rounds' own";
  using brindlex::bench::Ratio;
  brindlex::bench::TableRow(
      "100 MiB through http_request/http_poll", fmt::format("{:.0f} MiB/s", channel_rate),
      fmt::format("libcurl in process {:.0f} MiB/s; curl tool {:.0f} MiB/s", libcurl_rate, tool_rate),
      {Ratio{1 / Median(body_ratios), "channel wall time per body", "libcurl wall time per body", rounds_own}});
  brindlex::bench::TableRow(
      "CPU per 100 MiB body, whole process", fmt::format("{:.3f} s (of it the worker thread {:.3f} s)",
                                                         Median(clients[0].body_cpu),
                                                         Median(clients[0].body_worker_cpu)),
      fmt::format("libcurl {:.3f} s; server {:.3f} s, at most {:.0f} MiB/s", Median(clients[1].body_cpu),
                  Median(clients[1].body_server_cpu), kBodyBytes / kMiB / Median(clients[1].body_server_cpu)),
      {Ratio{1 / Median(client_cpu_ratios), "channel process CPU per body", "libcurl process CPU per body",
             rounds_own},
       Ratio{1 / Median(worker_cpu_ratios), "channel worker thread CPU alone", "libcurl process CPU", rounds_own}});
  brindlex::bench::TableRow(
      "1,000 requests of 1 KiB, kept-alive",
      fmt::format("{:.0f} us each, {:.0f} us CPU", channel_us, channel_small_cpu_us),
      fmt::format("libcurl {:.0f} us, {:.0f} us CPU; curl tool {:.0f} us", libcurl_us, libcurl_small_cpu_us, tool_us),
      {Ratio{Median(small_cpu_ratios), "channel process CPU per request", "libcurl process CPU per request",
             rounds_own},
       Ratio{Median(small_ratios), "channel wall time per request", "libcurl wall time per request", rounds_own}});
  return 0;
}

}  // namespace

// Arguments: client names to run alone ("channel", "libcurl", "curl tool");
// none runs all three side by side. --rounds=N sets the number of rounds;
// --bodies-only leaves the small requests out (their figures are then void),
// --small-only the bodies.
int main(int argc, char** argv) {
  std::string error;
  std::unique_ptr<brindlex::http_test::LoopbackHttpsServer> started =
      brindlex::http_test::LoopbackHttpsServer::Start(&error, {BRINDLEX_BENCH_HTTPS_SERVER});
  if (!started) {
    std::fprintf(stderr, "cannot start the loopback HTTPS server: %s\n", error.c_str());
    return 1;
  }
  server = started.get();
  brindlex::http::internal::SetTestTrustAnchorFile(server->ca_file());
  char dir_template[] = "/tmp/http-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (arg == "--bodies-only") {
      bodies_only = true;
    } else if (arg == "--small-only") {
      small_only = true;
    } else if (arg.starts_with("--")) {
      // Flags for other benchmarks (scripts/bench.sh gives every benchmark
      // Google Benchmark's) are not client names.
    } else {
      only.emplace_back(arg);
    }
  }
  const int status = Run(dir_template, only);
  std::error_code ignored;
  std::filesystem::remove_all(dir_template, ignored);
  return status;
}
