/*
 * Measures the CPU time and memory of the shell and its descendants and sends one JSON summary per
 * window to the core. start_resource_observer puts run_resource_observer on a thread of its own;
 * for each window that loop samples /proc, turns the samples into group totals, builds the record
 * and sends it. CPU shares are differences between two samples, so a first sample has to be taken
 * before the first window begins. The map of earlier CPU times is local to the loop, so it needs
 * no lock.
 */
#include "shell/resource_observer.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/base/json.h"
#include "plugins/native_platform/plugin/plugin.h"
#include "shell/core_bridge.h"
#include "shell/shell_thread.h"

namespace brindlex::shell {

namespace {

// Bounds the direct children only, not the deeper web-view processes.
constexpr size_t kMaxChildren = 64;
constexpr uint64_t kBytesPerMb = 1024 * 1024;
// Indexed by the value of ProcessClass, so the order must follow the enum; a swap would compile
// and put figures under the wrong key.
constexpr std::array<std::string_view, kProcessClasses> kGroupKeys = {"client", "webcontent", "gpu", "networking",
                                                                       "other_children"};

// Compares with the room left before adding, because an unsigned sum would wrap round to a small
// number.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Reads to the end of the stream rather than by file size, since files in /proc report a size of
// 0.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads the leading digits and ignores the rest, so "2048 kB" gives 2048. Text that starts with no
// digit, or a number too large for 64 bits, gives 0.
uint64_t ParseUnsigned(std::string_view text) {
  uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// What /proc/<pid>/stat says of a process.
struct ProcStat {
  int32_t pid = 0;
  int32_t ppid = 0;
  std::string name;
  uint64_t cpu_ticks = 0;
};

std::optional<ProcStat> ReadStat(int32_t pid) {
  std::optional<std::string> text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The name sits in parentheses and may itself hold spaces or parentheses.
  const size_t open = text->find('(');
  // Searching from the end finds the true end of the name: "7 (a) b) S 1" gives the name "a) b"
  // and leaves "S 1" as the fields.
  const size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat stat{.pid = pid, .name = text->substr(open + 1, close - open - 1)};
  // If the text ends early, the fields not reached keep their 0.
  std::istringstream fields(text->substr(close + 1));
  std::string field;
  // Fields after the name, from 3 (state): 4 is ppid, 14 utime, 15 stime.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 4) stat.ppid = static_cast<int32_t>(ParseUnsigned(field));
    if (index == 14 || index == 15) stat.cpu_ticks = SaturatingAdd(stat.cpu_ticks, ParseUnsigned(field));
  }
  return stat;
}

// The kB value of the line starting with key in a /proc status-style text.
std::optional<uint64_t> KilobyteField(std::string_view text, std::string_view key) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // The keys passed in end with a colon, so "Swap:" does not pick up the "SwapPss:" line.
    if (line.starts_with(key)) {
      line.remove_prefix(key.size());
      const size_t digits = line.find_first_of("0123456789");
      if (digits == std::string_view::npos) return std::nullopt;
      // The kernel's kB are units of 1024 bytes: 2048 kB gives 2097152.
      return ParseUnsigned(line.substr(digits)) * 1024;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Reads the usage counters of one process; nothing when it cannot be read.
std::optional<ResourceSample> ReadSample(const ProcStat& stat, ProcessClass process_class) {
  const std::string dir = "/proc/" + std::to_string(stat.pid);
  std::optional<std::string> status = ReadFile(dir + "/status");
  // The process may have ended since its stat was read; it is then left out rather than counted
  // with zeros.
  if (!status) return std::nullopt;
  // Asked for once, on the first call; 100 stands in if the system gives no usable rate.
  static const uint64_t ticks_per_second = [] {
    long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<uint64_t>(t) : 100;
  }();
  ResourceSample sample{.pid = stat.pid, .process_class = process_class};
  // The product is formed in 128 bits because ticks times 1,000,000,000 overflows 64 bits from
  // about 18.4 billion ticks. At 100 ticks per second, 250 ticks give 2,500,000,000 ns.
  sample.cpu_ns = static_cast<uint64_t>(
      std::min<unsigned __int128>(static_cast<unsigned __int128>(stat.cpu_ticks) * 1'000'000'000 / ticks_per_second,
                                  std::numeric_limits<uint64_t>::max()));
  sample.resident_bytes = KilobyteField(*status, "VmRSS:").value_or(0);
  // The memory the process alone holds: anonymous pages and their swap.
  if (std::optional<std::string> rollup = ReadFile(dir + "/smaps_rollup")) {
    sample.footprint_bytes = SaturatingAdd(KilobyteField(*rollup, "Anonymous:").value_or(0),
                                           KilobyteField(*rollup, "Swap:").value_or(0));
  } else {
    // smaps_rollup can be absent or closed to this user, so the counters in status, which was read
    // already, take its place.
    sample.footprint_bytes = SaturatingAdd(KilobyteField(*status, "RssAnon:").value_or(0),
                                           KilobyteField(*status, "VmSwap:").value_or(0));
  }
  return sample;
}

std::vector<ProcStat> AllProcesses() {
  std::vector<ProcStat> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    int32_t pid = 0;
    const std::string_view name = entry->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a positive number, which skips entries such as "self" and "meminfo".
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    // A process that ends between the listing and this read is skipped.
    if (std::optional<ProcStat> stat = ReadStat(pid)) out.push_back(std::move(*stat));
  }
  closedir(dir);
  // Makes the result independent of the directory's order; sample_resources then takes the
  // children with the lowest ids when there are more than its limit.
  std::sort(out.begin(), out.end(), [](const ProcStat& a, const ProcStat& b) { return a.pid < b.pid; });
  return out;
}

void run_resource_observer(const ResourceObserverHost& host) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point mark = Clock::now();
  // Filled right below by a sample whose groups are thrown away. Without it each process would be
  // new to the map in the first window, and its CPU time would count 0.
  CpuMap cpu_map;
  (void)aggregate_resource_deltas(sample_resources(), cpu_map, 0);
  (void)native_platform::take_bridge_call_snapshot();
  uint64_t sequence = 0;
  // True once the current run of failures has been reported; a summary that gets through clears
  // it, so a lasting failure gives one emergency record and not one per window.
  bool reported = false;
  while (host.running()) {
    // Sleeps in short steps, so that the end of the running phase is noticed within about one poll
    // and not only after the whole window.
    while (Clock::now() < mark + host.window) {
      if (!host.running()) return;
      std::this_thread::sleep_for(host.poll);
    }
    if (!host.running()) return;
    const Clock::time_point now = Clock::now();
    // The measured length is used, not the nominal one, since the thread wakes somewhat late and
    // the shares are divided by this value.
    const auto window_ns = static_cast<uint64_t>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - mark).count()));
    // Set before sampling, so the time spent on sampling and sending belongs to the next window
    // and none is lost.
    mark = now;
    const ResourceGroups groups = aggregate_resource_deltas(sample_resources(), cpu_map, window_ns);
    const std::string calls = native_platform::take_bridge_call_snapshot();
    // The number goes up even if sending fails, so a gap in the log shows a lost summary.
    const std::string summary =
        build_resource_summary(std::chrono::system_clock::now(), ++sequence, window_ns / 1'000'000, groups, calls);
    // On failure, running is asked once more, so that a refusal while the application is stopping
    // is not reported.
    Error err = record_resource_summary(summary);
    if (!err) {
      reported = false;
    } else if (!reported && host.running()) {
      emergency("record Desktop native resource summary: " + err.text());
      reported = true;
    }
  }
}

}  // namespace

// The first match wins, so "GPUWebContent" is web content, not GPU. The tests respect case, and
// the plain "GPU" and "Networking" also match names that have nothing to do with WebKit.
ProcessClass classify_webkit_process(std::string_view name) {
  // Substring tests in order; WebKitGTK's names come truncated to 15 bytes
  // ("WebKitWebProces", "WebKitNetworkPr", "WebKitGPUProces").
  static constexpr std::pair<std::string_view, ProcessClass> kTests[] = {
      {"WebContent", ProcessClass::kWebContent},      {"WebKitWebProces", ProcessClass::kWebContent},
      {"WebKit.GPU", ProcessClass::kGpu},             {"GPU", ProcessClass::kGpu},
      {"WebKit.Networking", ProcessClass::kNetworking}, {"Networking", ProcessClass::kNetworking},
      {"WebKitNetworkPr", ProcessClass::kNetworking},
  };
  for (const auto& [needle, process_class] : kTests) {
    if (name.find(needle) != std::string_view::npos) return process_class;
  }
  return ProcessClass::kOther;
}

std::vector<ResourceSample> sample_resources() {
  std::vector<ResourceSample> samples;
  const int32_t self = static_cast<int32_t>(getpid());
  // Holds the processes already handled, even those that could not be read, so the last pass does
  // not take them again.
  std::set<int32_t> seen{self};
  const std::vector<ProcStat> all = AllProcesses();
  std::map<int32_t, const ProcStat*> by_pid;
  // The pointers refer into all, which must not change while the map is in use.
  for (const ProcStat& p : all) by_pid[p.pid] = &p;
  if (auto it = by_pid.find(self); it != by_pid.end()) {
    if (std::optional<ResourceSample> s = ReadSample(*it->second, ProcessClass::kClient)) samples.push_back(*s);
  }
  size_t children = 0;
  for (const ProcStat& p : all) {
    if (p.ppid != self || children == kMaxChildren) continue;
    ++children;
    seen.insert(p.pid);
    if (std::optional<ResourceSample> s = ReadSample(p, classify_webkit_process(p.name))) samples.push_back(*s);
  }
  // Deeper descendants count only as web-view processes (a sandbox wraps the
  // web process, for instance).
  auto descends_from_self = [&](const ProcStat& p) {
    int32_t parent = p.ppid;
    // The parents were read at slightly different moments, and a reused id could close a loop; the
    // number of processes bounds the walk.
    for (size_t depth = 0; depth < all.size() && parent > 0; ++depth) {
      if (parent == self) return true;
      auto it = by_pid.find(parent);
      // The parent is missing from the listing, so the chain to this process cannot be shown.
      if (it == by_pid.end()) return false;
      parent = it->second->ppid;
    }
    return false;
  };
  for (const ProcStat& p : all) {
    // Asks for "WebKit" itself, because the classifier would also accept an unrelated program with
    // "GPU" in its name.
    if (seen.contains(p.pid) || p.name.find("WebKit") == std::string::npos) continue;
    const ProcessClass process_class = classify_webkit_process(p.name);
    if (process_class == ProcessClass::kOther || !descends_from_self(p)) continue;
    seen.insert(p.pid);
    if (std::optional<ResourceSample> s = ReadSample(p, process_class)) samples.push_back(*s);
  }
  return samples;
}

ResourceGroups aggregate_resource_deltas(const std::vector<ResourceSample>& samples, CpuMap& cpu_map,
                                         uint64_t window_ns) {
  ResourceGroups groups{};
  // Built anew from the samples, so processes that have ended drop out of the map instead of
  // piling up.
  CpuMap next;
  for (const ResourceSample& s : samples) {
    auto previous = cpu_map.find(s.pid);
    // A lower CPU time means that the id now belongs to another process; subtracting would wrap to
    // a huge value.
    const uint64_t used = previous == cpu_map.end() || s.cpu_ns < previous->second ? 0 : s.cpu_ns - previous->second;
    // In tenths of a percent: 1.5 s used in a 30 s window is 1.5 * 1000 / 30 = 50, or 5.0 %.
    // Several busy threads can bring one process above 1000.
    const uint64_t share =
        window_ns == 0 ? 0
                       : static_cast<uint64_t>(std::min<unsigned __int128>(
                             static_cast<unsigned __int128>(used) * 1000 / window_ns,
                             std::numeric_limits<uint64_t>::max()));
    ResourceGroup& g = groups[static_cast<size_t>(s.process_class)];
    if (g.count != std::numeric_limits<uint32_t>::max()) ++g.count;
    g.cpu_tenths = SaturatingAdd(g.cpu_tenths, share);
    // Each process is rounded down before adding, so two processes of 1.5 MB count as 2 MB, not 3.
    g.resident_mb = SaturatingAdd(g.resident_mb, s.resident_bytes / kBytesPerMb);
    g.footprint_mb = SaturatingAdd(g.footprint_mb, s.footprint_bytes / kBytesPerMb);
    next[s.pid] = s.cpu_ns;
  }
  cpu_map = std::move(next);
  return groups;
}

std::string format_summary_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ms = std::max(milliseconds::zero(), duration_cast<milliseconds>(time.time_since_epoch()));
  const sys_days day = floor<days>(sys_time<milliseconds>(ms));
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> clock(ms - day.time_since_epoch());
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()), static_cast<long long>(clock.subseconds().count()));
  return text;
}

std::string build_resource_summary(std::chrono::system_clock::time_point time, uint64_t sequence,
                                   uint64_t window_ms, const ResourceGroups& groups,
                                   std::string_view bridge_calls_json) {
  using namespace std::chrono;
  const int64_t epoch_ms = std::max<int64_t>(0, duration_cast<milliseconds>(time.time_since_epoch()).count());
  // The sequence number keeps the ids apart even when two summaries fall in the same millisecond.
  const std::string stamp = std::to_string(epoch_ms) + "-" + std::to_string(sequence);
  json::Writer w;
  w.BeginObject()
      .Key("time").String(format_summary_time(time))
      .Key("level").String("info")
      .Key("message").String("Desktop native resource summary captured")
      .Key("component").String("desktop")
      .Key("event").String("application.diagnostic.summary")
      .Key("phase").String("completed")
      .Key("outcome").String("success")
      .Key("direction").String("internal")
      .Key("transport").String("local")
      .Key("operation").String("desktop_native_resource_summary")
      .Key("trace_id").String("desktop-res-" + stamp)
      .Key("event_id").String("desktop-res-evt-" + stamp)
      .Key("duration_ms").Uint(window_ms)
      .Key("native_resources").BeginObject()
      .Key("window_ms").Uint(window_ms);
  for (size_t i = 0; i < kProcessClasses; ++i) {
    const ResourceGroup& g = groups[i];
    w.Key(kGroupKeys[i]).BeginObject().Key("count").Uint(g.count).Key("cpu_pct");
    // One decimal place, as tenths of a percent are counted.
    w.Raw(std::to_string(g.cpu_tenths / 10) + "." + std::to_string(g.cpu_tenths % 10));
    w.Key("rss_mb").Uint(g.resident_mb).Key("footprint_mb").Uint(g.footprint_mb).EndObject();
  }
  // Inserted verbatim, so the snapshot must itself be a complete JSON value.
  w.Key("bridge_calls").Raw(bridge_calls_json).EndObject().EndObject();
  return w.Take();
}

Error record_resource_summary(std::string_view summary_json) {
  json::Writer w;
  w.BeginObject().Key("operation").String("native_log_records").Key("records").BeginArray().Raw(summary_json);
  w.EndArray().EndObject();
  // Only success or failure of the call matters here; the content of a successful reply is not
  // looked at.
  CallResult reply = call(w.Take());
  if (!reply) return NewError(compact_json_text(reply.error()));
  return {};
}

Error start_resource_observer(ResourceObserverHost host) {
  if (!host.interaction_flight_recorder) return {};
  // The thread is detached and outlives this call, so it takes the host with it; whatever running
  // refers to must live as long as the thread does.
  Error err = start_detached_shell_thread("desktop-flight-resources", [host = std::move(host)] {
    run_resource_observer(host);
  });
  if (err) return NewError("start Desktop native resource observer: " + err.text());
  return {};
}

}  // namespace brindlex::shell
