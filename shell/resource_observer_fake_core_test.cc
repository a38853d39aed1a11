/*
 * Tests the observer from its pure functions up to its thread. Tables check the classes, the group
 * sums and the time format, and one full record is compared as text. Sampling runs against real
 * child processes forked and renamed for the purpose, and the thread runs against a fake core that
 * refuses or accepts its summaries. Since the thread is detached, the tests stop it through its
 * running function and then wait for its name to disappear before they look at what it sent.
 */
#include "shell/resource_observer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/json.h"
#include "core/base/thread.h"
#include "shell/testing/fake_core.h"

namespace brindlex::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::fake_core_commands_for;
using testing::fake_emergency_records;

constexpr uint64_t kSecondNs = 1'000'000'000;

TEST(ClassifyWebkitProcess, SystemAndWebKitGtkNames) {
  struct Case {
    const char* name;
    ProcessClass process_class;
  };
  // "GPUWebContent" matches two classes and shows that the order of the tests decides; the
  // lower-case name shows that case matters.
  const Case cases[] = {
      {"com.apple.WebKit.WebContent", ProcessClass::kWebContent},
      {"com.apple.WebKit.GPU", ProcessClass::kGpu},
      {"com.apple.WebKit.Networking", ProcessClass::kNetworking},
      {"WebKitWebProces", ProcessClass::kWebContent},
      {"WebKitNetworkPr", ProcessClass::kNetworking},
      {"WebKitGPUProces", ProcessClass::kGpu},
      {"GPUWebContent", ProcessClass::kWebContent},
      {"webkitwebprocess", ProcessClass::kOther},
      {"bwrap", ProcessClass::kOther},
      {"", ProcessClass::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_webkit_process(c.name), c.process_class) << c.name;
}

TEST(AggregateResourceDeltas, CpuSharesMemoryAndSaturation) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The processes in these cases are all of the client class, so one expected group is enough and
  // the others must stay empty.
  struct Case {
    const char* name;
    CpuMap before;
    std::vector<ResourceSample> samples;
    uint64_t window_ns;
    ResourceGroup client;
  };
  // In the first case 1.5 s of 30 s gives 50 tenths, and a memory size one byte short of 1 MB
  // gives 0. Two processes with 1 s and 2 s in 10 s add up to 100 + 200 = 300 tenths. In the last
  // case only the CPU share reaches the limit: the memory is divided down to MB first, so its sum
  // still fits.
  const std::vector<Case> cases = {
      {"1.5 s of CPU in 30 s is 5.0 %", {{7, 10 * kSecondNs}},
       {{7, ProcessClass::kClient, 11 * kSecondNs + kSecondNs / 2, 3 * 1048576 + 5, 1048575}}, 30 * kSecondNs,
       {1, 50, 3, 0}},
      {"CPU going down counts 0", {{7, 10 * kSecondNs}}, {{7, ProcessClass::kClient, kSecondNs, 0, 0}},
       30 * kSecondNs, {1, 0, 0, 0}},
      {"a process first seen counts 0", {}, {{7, ProcessClass::kClient, 99 * kSecondNs, 0, 0}}, 30 * kSecondNs,
       {1, 0, 0, 0}},
      {"a window of 0 counts 0", {{7, 0}}, {{7, ProcessClass::kClient, kSecondNs, 0, 0}}, 0, {1, 0, 0, 0}},
      {"two processes add up", {{7, 0}, {8, 0}},
       {{7, ProcessClass::kClient, kSecondNs, 1048576, 0}, {8, ProcessClass::kClient, 2 * kSecondNs, 1048576, 0}},
       10 * kSecondNs, {2, 300, 2, 0}},
      {"sums saturate", {{7, 0}, {8, 0}},
       {{7, ProcessClass::kClient, kMax, kMax, kMax}, {8, ProcessClass::kClient, kMax, kMax, kMax}}, 1,
       {2, kMax, kMax / 1048576 * 2, kMax / 1048576 * 2}},
  };
  for (const Case& c : cases) {
    // A copy, because the call replaces the map's content and the case is const.
    CpuMap map = c.before;
    ResourceGroups groups = aggregate_resource_deltas(c.samples, map, c.window_ns);
    const ResourceGroup& g = groups[0];
    EXPECT_EQ(std::tie(g.count, g.cpu_tenths, g.resident_mb, g.footprint_mb),
              std::tie(c.client.count, c.client.cpu_tenths, c.client.resident_mb, c.client.footprint_mb))
        << c.name;
    for (size_t i = 1; i < kProcessClasses; ++i) EXPECT_EQ(groups[i].count, 0u) << c.name;
    EXPECT_EQ(map.size(), c.samples.size()) << c.name << ": the map holds exactly this window's processes";
  }
}

TEST(ResourceSummary, TimeFormat) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point time;
    const char* text;
  };
  // Times before 1970 are clamped, not wrapped, and the extra 999 microseconds are cut off, so the
  // text ends in .123 and not .124. The last row is a leap day in its final millisecond.
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{} - 1ms, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{} - hours(24 * 400), "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{} + milliseconds(1'700'000'000'123) + microseconds(999),
       "2023-11-14T22:13:20.123Z"},
      {sys_days{year{2024} / February / 29} + hours(23) + minutes(59) + seconds(59) + milliseconds(999),
       "2024-02-29T23:59:59.999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_summary_time(c.time), c.text);
}

TEST(ResourceSummary, RecordMembersAndTheZeroGroup) {
  ResourceGroups groups{};
  // Only the client group is filled; 55 tenths must appear as 5.5, and the empty groups must still
  // be listed, with 0.0.
  groups[0] = {1, 55, 40, 12};
  // 1234 ms and sequence number 1 make the "1234-1" at the end of both ids.
  const std::string summary = build_resource_summary(std::chrono::system_clock::time_point{} + 1234ms, 1, 30000,
                                                     groups, R"({"other":2})");
  EXPECT_EQ(summary,
            R"({"time":"1970-01-01T00:00:01.234Z","level":"info","message":"Desktop native resource summary captured",)"
            R"("component":"desktop","event":"application.diagnostic.summary","phase":"completed","outcome":"success",)"
            R"("direction":"internal","transport":"local","operation":"desktop_native_resource_summary",)"
            R"("trace_id":"desktop-res-1234-1","event_id":"desktop-res-evt-1234-1","duration_ms":30000,)"
            R"("native_resources":{"window_ms":30000,)"
            R"("client":{"count":1,"cpu_pct":5.5,"rss_mb":40,"footprint_mb":12},)"
            R"("webcontent":{"count":0,"cpu_pct":0.0,"rss_mb":0,"footprint_mb":0},)"
            R"("gpu":{"count":0,"cpu_pct":0.0,"rss_mb":0,"footprint_mb":0},)"
            R"("networking":{"count":0,"cpu_pct":0.0,"rss_mb":0,"footprint_mb":0},)"
            R"("other_children":{"count":0,"cpu_pct":0.0,"rss_mb":0,"footprint_mb":0},)"
            R"("bridge_calls":{"other":2}}})");
  // The record contains raw pieces that the writer did not build itself, so it is parsed as a
  // whole too.
  EXPECT_TRUE(json::Document::Parse(summary));
}

// A child renamed to name; it burns CPU when burn is set, else sleeps.
pid_t RenamedChild(const char* name, bool burn, const char* grandchild = nullptr) {
  // Only the caller gets past this function: the child stays in the branch below until it is
  // killed or exits.
  pid_t pid = fork();
  if (pid == 0) {
    // Ends the child when its parent dies. The setting is not inherited through fork, so each
    // process sets its own; this is also how a grandchild goes away once the test kills its
    // parent.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Changes the name that /proc shows in stat, which holds at most 15 bytes; the longest names
    // used here just fit.
    prctl(PR_SET_NAME, name);
    if (grandchild != nullptr) RenamedChild(grandchild, false);
    // Volatile, so that the compiler has to keep the busy loop's work.
    volatile uint64_t spin = 0;
    for (int i = 0; i < 60 * 100; ++i) {  // at most a minute
      if (!burn) {
        usleep(10'000);
        continue;
      }
      const auto until = std::chrono::steady_clock::now() + 10ms;
      while (std::chrono::steady_clock::now() < until) spin = spin + 1;
    }
    // Leaves without running the exit handlers or flushing the output buffers copied from the test
    // process.
    _exit(0);
  }
  return pid;
}

TEST(SampleResources, CountsRenamedChildrenAndWebViewDescendants) {
  // The GPU process is a grandchild below the network process, so it is found only by the search
  // for deeper web-view processes. "helper" is a direct child and counts in spite of its name.
  const std::vector<pid_t> children = {RenamedChild("WebKitWebProces", true),
                                       RenamedChild("WebKitNetworkPr", false, "WebKitGPUProces"),
                                       RenamedChild("helper", false, "plain")};
  auto counts = [](const ResourceGroups& g) {
    std::vector<uint32_t> out;
    for (const ResourceGroup& group : g) out.push_back(group.count);
    return out;
  };
  // One process in each class, the test process itself being the client.
  const std::vector<uint32_t> expected = {1, 1, 1, 1, 1};  // the "plain" grandchild is not sampled
  CpuMap map;
  // The children need a moment to start and take their names, so sampling repeats until the counts
  // fit. The last attempt also leaves the CPU times in the map that the measurement below starts
  // from.
  ASSERT_TRUE(eventually([&] {
    return counts(aggregate_resource_deltas(sample_resources(), map, 0)) == expected;
  }));
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(600ms);
  std::vector<ResourceSample> samples = sample_resources();
  const auto window_ns = static_cast<uint64_t>((std::chrono::steady_clock::now() - start).count());
  ResourceGroups groups = aggregate_resource_deltas(samples, map, window_ns);
  EXPECT_EQ(counts(groups), expected);
  // The burning child gets a whole core on an idle machine and less on a
  // loaded one; the sleeping one stays near nothing either way.
  const uint64_t burning = groups[static_cast<size_t>(ProcessClass::kWebContent)].cpu_tenths;
  const uint64_t sleeping = groups[static_cast<size_t>(ProcessClass::kNetworking)].cpu_tenths;
  // 30 tenths are 3 % of one core, a low bar that a busy machine should still let the child reach.
  EXPECT_GT(burning, 30u) << "the burning child";
  EXPECT_GT(burning, sleeping + 20u);
  EXPECT_LT(sleeping, 100u);
  EXPECT_GT(groups[static_cast<size_t>(ProcessClass::kClient)].resident_mb, 0u);
  // Children are killed first and then waited for, because a killed process keeps its entry in
  // /proc until it is reaped.
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
}

// The detached thread has no handle to join, so it is looked up by name; the text must match the
// one in start_resource_observer.
bool ObserverRunning() {
  for (const auto& [tid, name] : NamedThreads()) {
    if (name == "desktop-flight-resources") return true;
  }
  return false;
}

TEST(ResourceObserver, ReportsEachRunOfFailuresOnce) {
  // Allocated and never freed, because the detached thread may still read them while the test is
  // ending.
  static std::atomic<int>* records = new std::atomic<int>(0);
  static std::atomic<bool>* running = new std::atomic<bool>(true);
  // Refused three times, accepted, then refused for good.
  testing::set_fake_core([](const std::string&) {
    const int n = records->fetch_add(1);
    // Calls 0 to 2 are refused, call 3 is accepted and those from 4 on are refused, which makes
    // two runs of failures and thus two reports.
    return std::string(n == 3 ? R"({"result":{"admission":["accepted"]}})"
                              : R"({"error_code":"desktop_native_failed","error_summary":"Desktop native host has stopped"})");
  });
  ASSERT_FALSE(start_resource_observer(
      {.interaction_flight_recorder = true, .running = [] { return running->load(); }, .window = 20ms, .poll = 5ms}));
  // The loop sends one summary after another, so a sixth call means that the refusal of the fifth,
  // the start of the second run, has been dealt with.
  ASSERT_TRUE(eventually([] { return records->load() >= 6; }));
  *running = false;
  // Waits for the end of the thread, so that no record is added while the lists are compared.
  ASSERT_TRUE(eventually([] { return !ObserverRunning(); }));
  const std::string refusal =
      R"(record Desktop native resource summary: {"error_code":"desktop_native_failed","error_summary":"Desktop native host has stopped"})";
  EXPECT_EQ(fake_emergency_records(), (std::vector<std::string>{refusal, refusal}));
  const std::vector<std::string> sent = fake_core_commands_for("native_log_records");
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.front().find(R"("trace_id":"desktop-res-)"), std::string::npos);
  EXPECT_NE(sent.front().find(R"(-1","event_id")"), std::string::npos) << "the first summary is number 1";
}

TEST(ResourceObserver, OffWithoutTheFlightRecorderAndEndsWithTheRunningPhase) {
  // An observer that is switched off is a success without a thread, not an error.
  ASSERT_FALSE(start_resource_observer({.interaction_flight_recorder = false, .running = [] { return true; }}));
  EXPECT_FALSE(ObserverRunning());
  static std::atomic<bool>* running = new std::atomic<bool>(true);
  ASSERT_FALSE(start_resource_observer(
      {.interaction_flight_recorder = true, .running = [] { return running->load(); }, .window = 60000ms}));
  // Without first seeing the thread run, the later check that it is gone would prove nothing.
  ASSERT_TRUE(eventually([] { return ObserverRunning(); }));
  *running = false;
  // The window is 60 s and the wait only 2 s, so the thread has to stop through its 500 ms poll
  // and not at the end of the window.
  EXPECT_TRUE(eventually([] { return !ObserverRunning(); }, 2000ms));
  EXPECT_TRUE(fake_core_commands_for("native_log_records").empty()) << "no last summary";
}

}  // namespace
}  // namespace brindlex::shell
