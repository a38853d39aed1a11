// Library load plus the first command, each in a fresh process: the core
// (dlopen, then DesktopCall "build_information"), the same with nothing but
// the core's dependencies loaded (a library of no code that needs the same
// libraries), and a peer library with the same three functions over
// nlohmann's JSON. The three take turns over the rounds; medians are printed
// with the core's own share (the core less its dependencies). Each child
// reports the wall time and the CPU time (user and system) its process spent;
// on a busy machine the wall time mostly waits for a processor, so the CPU
// time is the steadier measure of the work.
#include <dlfcn.h>
#include <time.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_table.h"
#include "bench/rounds.h"

namespace {

using brindlex::bench::Median;

constexpr int kRounds = 15;

int64_t CpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// In the child: loads the library, calls it once when it has DesktopCall, and
// prints the wall and CPU microseconds that took.
int Measure(const char* library) {
  const int64_t cpu_start = CpuMicros();
  const auto start = std::chrono::steady_clock::now();
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  using Call = char* (*)(const char*);
  using Free = void (*)(char*);
  if (auto call = reinterpret_cast<Call>(dlsym(handle, "DesktopCall"))) {
    auto release = reinterpret_cast<Free>(dlsym(handle, "DesktopFree"));
    char* reply = call(R"({"operation":"build_information"})");
    const bool answered = reply != nullptr && std::string(reply).starts_with(R"({"result":)");
    release(reply);
    if (!answered) return 1;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const int64_t cpu = CpuMicros() - cpu_start;
  std::printf("%lld %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()),
              static_cast<long long>(cpu));
  return 0;
}

struct Sample {
  double wall_us = -1;
  double cpu_us = -1;
};

// The microseconds the child measured; negative ones when it failed.
Sample RunChild(const std::string& self, const std::string& library) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args = {self, "--measure", library};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buffer[64];
  for (ssize_t n; spawned == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  Sample sample;
  if (std::sscanf(out.c_str(), "%lf %lf", &sample.wall_us, &sample.cpu_us) != 2) return {};
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--measure") return Measure(argv[2]);
  const std::string self = "/proc/self/exe";
  struct Subject {
    const char* name;
    std::string library;
    std::vector<double> wall_us;
    std::vector<double> cpu_us;
  };
  std::vector<Subject> subjects = {
      {"core", BRINDLEX_BENCH_CORE_LIBRARY, {}},
      {"dependencies", BRINDLEX_BENCH_CORE_DEPENDENCIES, {}},
      {"nlohmann peer", BRINDLEX_BENCH_LOAD_PEER, {}},
  };
  for (int round = 0; round < kRounds; ++round) {
    for (Subject& s : subjects) {
      const Sample sample = RunChild(self, s.library);
      if (sample.wall_us < 0) {
        std::fprintf(stderr, "load of %s failed\n", s.library.c_str());
        return 1;
      }
      s.wall_us.push_back(sample.wall_us);
      s.cpu_us.push_back(sample.cpu_us);
    }
  }
  const double core = Median(subjects[0].wall_us) / 1000;
  const double dependencies = Median(subjects[1].wall_us) / 1000;
  const double peer = Median(subjects[2].wall_us) / 1000;
  const double core_cpu = Median(subjects[0].cpu_us) / 1000;
  const double dependencies_cpu = Median(subjects[1].cpu_us) / 1000;
  const double peer_cpu = Median(subjects[2].cpu_us) / 1000;
  std::printf("library load + first command, medians of %d fresh processes in alternating rounds, wall (CPU): core "
              "%.2f ms (%.2f ms), its dependencies alone %.2f ms (%.2f ms), nlohmann peer %.2f ms (%.2f ms); the "
              "core's own work %.2f ms (%.2f ms CPU) (target under 5 ms)\n",
              kRounds, core, core_cpu, dependencies, dependencies_cpu, peer, peer_cpu, core - dependencies,
              core_cpu - dependencies_cpu);
  // The peer library needs nothing beyond the C++ runtime, so the whole
  // core's figure over it mostly measures loading the core's dependencies
  // (libcurl, OpenSSL, c-ares and the rest); the core's own work, its figure
  // less that of its dependencies loaded alone, is the like-for-like ratio.
  using brindlex::bench::Ratio;
  brindlex::bench::TableRow(
      "library load + first command",
      fmt::format("{:.1f} ms ({:.1f} ms CPU); its dependencies alone {:.1f} ms ({:.1f} ms CPU)", core, core_cpu,
                  dependencies, dependencies_cpu),
      fmt::format("a library with the same three functions over nlohmann and no other dependency {:.1f} ms ({:.1f} "
                  "ms CPU)",
                  peer, peer_cpu),
      {Ratio{(core_cpu - dependencies_cpu) / peer_cpu, "core CPU less its dependencies' load CPU",
             "nlohmann library CPU", "medians"},
       Ratio{core_cpu / peer_cpu, "core CPU with its dependencies' load", "nlohmann library CPU (no dependencies)",
             "medians"},
       Ratio{core / peer, "core wall time with its dependencies' load", "nlohmann library wall time", "medians"}});
  return 0;
}
