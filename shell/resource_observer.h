// The native resource observer: while the interaction flight recorder is on,
// the thread "desktop-flight-resources" samples every 30 s the CPU time and
// memory of the shell process, its direct children and the web view's
// processes (from /proc), and hands one summary record per window to the
// core's log ("native_log_records").
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"

namespace brindlex::shell {

// The record's groups, in the order the record lists them.
enum class ProcessClass { kClient, kWebContent, kGpu, kNetworking, kOther };
inline constexpr size_t kProcessClasses = 5;

struct ResourceSample {
  int32_t pid = 0;
  ProcessClass process_class = ProcessClass::kOther;
  uint64_t cpu_ns = 0;  // user plus system time since the process started
  uint64_t resident_bytes = 0;
  uint64_t footprint_bytes = 0;
};

// Sums saturate at the largest value.
struct ResourceGroup {
  uint32_t count = 0;
  uint64_t cpu_tenths = 0;  // tenths of a percent of one core
  uint64_t resident_mb = 0;
  uint64_t footprint_mb = 0;
};
using ResourceGroups = std::array<ResourceGroup, kProcessClasses>;

// Process id to its CPU time at the previous window.
using CpuMap = std::unordered_map<int32_t, uint64_t>;

// The class of a web-view process by its name (both the system web view's
// names and WebKitGTK's), or kOther.
ProcessClass classify_webkit_process(std::string_view name);

// This process, its direct children (at most 64, any class) and its other
// descendants that are web-view processes. Processes that cannot be read are
// left out.
std::vector<ResourceSample> sample_resources();

// The groups of a window of window_ns; cpu_map is replaced by the samples'
// CPU times. A process not in the map, or whose CPU time went down, counts 0.
ResourceGroups aggregate_resource_deltas(const std::vector<ResourceSample>& samples, CpuMap& cpu_map,
                                         uint64_t window_ns);

// UTC with milliseconds ("1970-01-01T00:00:00.000Z"); a time before 1970
// gives the first millisecond of 1970.
std::string format_summary_time(std::chrono::system_clock::time_point time);

// The summary record as compact JSON; bridge_calls_json is the plugin's
// call snapshot.
std::string build_resource_summary(std::chrono::system_clock::time_point time, uint64_t sequence,
                                   uint64_t window_ms, const ResourceGroups& groups,
                                   std::string_view bridge_calls_json);

// Sends {"operation":"native_log_records","records":[summary]}; the error
// object's compact JSON text on failure.
Error record_resource_summary(std::string_view summary_json);

// What the observer reads of the application's lifecycle.
struct ResourceObserverHost {
  bool interaction_flight_recorder = false;
  // True while the application is in its running phase; read often.
  std::function<bool()> running;
  std::chrono::milliseconds window{30000};
  std::chrono::milliseconds poll{500};
};

// Starts the thread when the flight recorder is on (nothing otherwise); it
// ends within one poll after `running` turns false. Fails with
// "start Desktop native resource observer: " and the system's text.
Error start_resource_observer(ResourceObserverHost host);

}  // namespace brindlex::shell
