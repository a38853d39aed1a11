/*
 * Runs the network path monitor against a fake core, first with real kernel notifications in a
 * private network namespace and then with direct calls of on_network_path_changed. Events land in
 * one shared recorder and commands in the fake core's list, and the tests compare counts of both.
 * Events can be read right after the call, while core calls are made by a publisher thread and
 * must be polled for. One test expects a second registration to fail even after a stop, so tests
 * that register need a process each.
 */
#include "shell/network_path_monitor.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "shell/shell_thread.h"
#include "shell/testing/event_recorder.h"
#include "shell/testing/fake_core.h"

namespace brindlex::shell {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::eventually;
using testing::fake_core_commands_for;
using testing::set_fake_core;

// Never destroyed, so a thread that still emits while the process exits does not meet a dead
// recorder.
EventRecorder& Recorder() {
  static EventRecorder* recorder = new EventRecorder();
  return *recorder;
}

size_t Events() { return Recorder().payloads("desktop-network-path-changed").size(); }
size_t CoreCalls() { return fake_core_commands_for("network_path_changed").size(); }

// Turns the default main context for a while, as the run loop would.
void PumpMainLoop(std::chrono::milliseconds how_long) {
  const auto until = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
}

// The address and route notifications waiting on an independent socket.
size_t DrainProbe(int fd) {
  size_t count = 0;
  alignas(8) std::byte buffer[16384];
  // MSG_DONTWAIT turns an empty queue into -1 and so ends the loop; another error ends it too and
  // keeps the count so far.
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
    count += count_path_notifications(std::span(buffer, static_cast<size_t>(n)));
  }
  return count;
}

TEST(NetworkPathMonitor, AddressAndRouteChangesInAPrivateNamespace) {
  // Comes before the sockets are opened, since a socket stays in the namespace it was created in;
  // the commands run below inherit the new one.
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no private network namespace: " << std::strerror(errno);
  Result<int> probe = open_network_path_socket();
  ASSERT_TRUE(probe);
  ASSERT_FALSE(start_network_path_monitor(Recorder().emitter()));
  struct Step {
    const char* name;
    const char* command;
    bool notifies;
  };
  // Order matters: the first step creates v0 and the later ones change it.
  const Step steps[] = {
      {"a link alone", "ip link add v0 type veth peer name v1", false},
      {"a link going up without carrier", "ip link set v0 up", false},
      {"an address (with its routes)", "ip addr add 10.77.0.1/24 dev v0", true},
      {"a route", "ip route add 10.88.0.0/24 dev v0", true},
      {"an IPv6 address", "ip -6 addr add fd00:77::1/64 dev v0 nodad", true},
  };
  for (const Step& s : steps) {
    const size_t events_before = Events();
    const size_t calls_before = CoreCalls();
    ASSERT_EQ(std::system(s.command), 0) << s.command;
    PumpMainLoop(300ms);
    const size_t notifications = DrainProbe(*probe);
    EXPECT_EQ(notifications > 0, s.notifies) << s.name;
    // Compares with the probe rather than a fixed number, because one command may cause several
    // notifications: three there mean three events here.
    EXPECT_EQ(Events() - events_before, notifications) << s.name;
    if (s.notifies) {
      EXPECT_TRUE(eventually([&] { return CoreCalls() > calls_before; })) << s.name;
    } else {
      EXPECT_EQ(CoreCalls(), calls_before) << s.name;
    }
  }
  EXPECT_EQ(Recorder().payloads("desktop-network-path-changed").front(), "null");
  stop_network_path_monitor();
  ASSERT_EQ(std::system("ip addr add 10.99.0.1/24 dev v0"), 0);
  const size_t events_after_stop = Events();
  PumpMainLoop(200ms);
  EXPECT_EQ(Events(), events_after_stop) << "a stopped monitor hears nothing";
}

TEST(NetworkPathMonitor, BurstDuringACoreCallCostsOneMoreCall) {
  static std::mutex* mu = new std::mutex();
  static std::condition_variable* cv = new std::condition_variable();
  static bool* released = new bool(false);
  set_fake_core([](const std::string&) {
    std::unique_lock lock(*mu);
    // The limit keeps a failed assertion from leaving the caller blocked for good.
    cv->wait_for(lock, 5s, [] { return *released; });
    return std::string(R"({"result":null})");
  });
  ASSERT_FALSE(start_network_path_monitor(Recorder().emitter()));
  on_network_path_changed();
  // The first call must be inside the core before the burst, or the burst could be folded into it.
  ASSERT_TRUE(eventually([] { return CoreCalls() == 1; }));
  for (int i = 0; i < 5; ++i) on_network_path_changed();
  // One event for the first change and five for the burst; the core is still blocked, so events do
  // not wait for it.
  EXPECT_EQ(Events(), 6u);
  {
    std::lock_guard lock(*mu);
    *released = true;
  }
  cv->notify_all();
  ASSERT_TRUE(eventually([] { return CoreCalls() == 2; }));
  std::this_thread::sleep_for(200ms);
  // One call for the first change and one for all five that came during it.
  EXPECT_EQ(CoreCalls(), 2u);
}

TEST(NetworkPathMonitor, RegistersOncePerProcess) {
  stop_network_path_monitor();  // never started: nothing
  ASSERT_FALSE(start_network_path_monitor(Recorder().emitter()));
  EXPECT_EQ(start_network_path_monitor(Recorder().emitter()).text(), "Desktop network path source already registered");
  stop_network_path_monitor();
  stop_network_path_monitor();
  EXPECT_EQ(start_network_path_monitor(Recorder().emitter()).text(), "Desktop network path source already registered");
  // Without a registration a change still reaches the core, with no event.
  on_network_path_changed();
  EXPECT_TRUE(eventually([] { return CoreCalls() == 1; }));
  EXPECT_EQ(Events(), 0u);
}

TEST(NetworkPathMonitor, CoreErrorAndRefusedEventAreEmergencyRecords) {
  set_fake_core(testing::scripted(
      {{"network_path_changed", R"({"error_summary":"boom","error_code":"desktop_native_failed"})"}}));
  Recorder().refuse_with("no listeners");
  ASSERT_FALSE(start_network_path_monitor(Recorder().emitter()));
  on_network_path_changed();
  EXPECT_TRUE(eventually([] { return testing::fake_emergency_records().size() == 2; }));
  std::vector<std::string> records = testing::fake_emergency_records();
  // The two records may arrive in either order, so both sides are compared sorted.
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records, (std::vector<std::string>{
                         R"(mark native host network path changed: {"error_code":"desktop_native_failed","error_summary":"boom"})",
                         "publish Desktop network path change: no listeners"}));
}

// A publisher that cannot start must not keep later changes from the core.
TEST(NetworkPathMonitor, PublisherThatCannotStartLeavesTheRoleFree) {
  set_thread_refusal_for_testing([](std::string_view name) { return name == "brindlex-network-change"; });
  on_network_path_changed();
  // Read without polling: the failure must be on record when the call returns.
  EXPECT_EQ(testing::fake_emergency_records(),
            std::vector<std::string>{"start Desktop network path publisher: Resource temporarily unavailable"});
  EXPECT_EQ(CoreCalls(), 0u);
  set_thread_refusal_for_testing(nullptr);
  // Reaches the core only if the failed start gave the publisher role back.
  on_network_path_changed();
  EXPECT_TRUE(eventually([] { return CoreCalls() == 1; }));
}

}  // namespace
}  // namespace brindlex::shell
