// The preparation owner with its platform hooks replaced: interface lists
// and service reads that a test holds and releases, a clock the test moves,
// and remembered paths from a preferences double.
#include "core/nativep2p/preparation_owner.h"

#include "core/nativep2p/testing/preparation_fixture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/net/std_net.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/path_capture_owner.h"
#include "core/nativep2p/path_capture_record.h"
#include "core/nativep2p/service_reference.h"

namespace brindlex::nativep2p {
namespace {

using namespace std::chrono_literals;
using namespace preparation_testing;

TEST(PreparationOwnerTest, OneStartupDiscoveryServesConcurrentPreparations) {
  Fixture f;
  f.machine.Hold();
  auto first = std::make_shared<Recorder>(), second = std::make_shared<Recorder>();
  Result<std::shared_ptr<Network>> a, b;
  std::thread ta([&] { a = f.Prepare(first); });
  ASSERT_TRUE(f.machine.WaitListings(1));
  std::thread tb([&] { b = f.Prepare(second); });
  ASSERT_TRUE(first->WaitStarted("network_discovery_wait"));
  ASSERT_TRUE(second->WaitStarted("network_discovery_wait"));
  f.machine.Release();
  ta.join();
  tb.join();
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(f.machine.Listings(), 1);

  // The discovery is shared work of the preparation that started it: one
  // timed operation in a capture of its own, with the service read as its
  // child, sealed once it ended. The requesters' captures hold their waits.
  ASSERT_EQ(first->Work().size(), 1u);
  EXPECT_TRUE(second->Work().empty());
  auto work = first->Work()[0];
  ASSERT_TRUE(work->WaitSealed());
  EXPECT_EQ(work->Terminals(), std::vector<std::string>{"work_completed"});
  auto discovery = work->Of("network_discovery");
  ASSERT_EQ(discovery.size(), 2u);
  EXPECT_EQ(discovery[0]["phase"], "started");
  EXPECT_EQ(discovery[0]["origin"], "startup");
  EXPECT_EQ(discovery[1]["phase"], "completed");
  EXPECT_EQ(discovery[1]["operation_id"], discovery[0]["operation_id"]);
  EXPECT_EQ(discovery[1]["shared_work_id"], std::to_string(work->Index()));
  EXPECT_EQ(discovery[1]["network_data_generation"], "1");
  EXPECT_EQ(discovery[1]["count"], "2");
  auto read = work->Of("system_snapshot");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0]["parent_operation_id"], discovery[0]["operation_id"]);
  EXPECT_EQ(read[1]["phase"], "completed");
  EXPECT_EQ(read[1]["count"], "2");
  for (const auto& capture : {first, second}) {
    EXPECT_TRUE(capture->Of("network_discovery").empty());
    EXPECT_TRUE(capture->Of("system_snapshot").empty());
    auto wait = capture->Of("network_discovery_wait");
    ASSERT_EQ(wait.size(), 2u);
    EXPECT_EQ(wait[1]["phase"], "completed");
    EXPECT_EQ(wait[1]["operation_id"], wait[0]["operation_id"]);
    EXPECT_EQ(wait[1]["origin"], "joined");
    EXPECT_EQ(wait[1]["shared_work_id"], discovery[1]["shared_work_id"]);
    EXPECT_EQ(wait[1]["count"], "2");
  }
  auto used_a = first->Of("network_snapshot_used"), used_b = second->Of("network_snapshot_used");
  ASSERT_EQ(used_a.size(), 1u);
  ASSERT_EQ(used_b.size(), 1u);
  EXPECT_EQ(used_a[0]["origin"], "joined");
  EXPECT_EQ(used_b[0]["origin"], "joined");
  EXPECT_EQ(used_a[0]["shared_work_id"], discovery[0]["shared_work_id"]);
  EXPECT_EQ(used_b[0]["shared_work_id"], discovery[0]["shared_work_id"]);
  EXPECT_EQ(used_a[0]["network_data_generation"], "1");
  EXPECT_EQ(Names((*a)->services()), (std::vector<std::string>{"en0", "en1"}));
  // Each preparation marks its capture and is one timed operation, begun
  // before and ended after its snapshot wait.
  for (const auto& capture : {first, second}) {
    EXPECT_EQ(capture->preparation_versions.load(), 1);
    auto prepare = capture->Of("network_prepare");
    ASSERT_EQ(prepare.size(), 2u);
    EXPECT_EQ(prepare[0]["phase"], "started");
    EXPECT_EQ(prepare[1]["phase"], "completed");
    EXPECT_EQ(prepare[1]["count"], "2");
    EXPECT_EQ(prepare[1]["operation_id"], prepare[0]["operation_id"]);
  }

  // A fresh full snapshot is reused without any system read.
  auto third = std::make_shared<Recorder>();
  ASSERT_TRUE(f.Prepare(third).has_value());
  EXPECT_EQ(third->First("network_snapshot_used")["origin"], "reuse");
  EXPECT_EQ(f.machine.Listings(), 1);
  EXPECT_EQ(third->First("network_preference_decided")["origin"], "no_applicable_preference");
}

TEST(PreparationOwnerTest, ChangeMarks) {
  Fixture f;
  // Before any preparation a change only counts.
  f.owner->MarkNetworkChanged();
  EXPECT_EQ(f.owner->NetworkChanges(), 1u);
  auto first = std::make_shared<Recorder>();
  f.machine.Hold();
  Result<std::shared_ptr<Network>> a;
  std::thread ta([&] { a = f.Prepare(first); });
  // The preparation that started the discovery waits for it. (Until then a
  // change would find the discovery ended and stale, and the preparation
  // would start and wait for the next one itself.)
  ASSERT_TRUE(first->WaitStarted("network_discovery_wait"));
  // A change during the discovery: its result is used by its waiters but
  // stays stale, so the next preparation waits for a new discovery.
  f.owner->MarkNetworkChanged();
  f.machine.Release();
  ta.join();
  f.machine.Set([](Machine& m) { m.services = {kEn1}; });
  ASSERT_TRUE(a.has_value());
  auto startup = first->WorkOf("network_discovery");
  ASSERT_FALSE(startup.empty());
  EXPECT_EQ(startup[0]["origin"], "startup");
  EXPECT_EQ(Names((*a)->services()), (std::vector<std::string>{"en0", "en1"}));

  auto second = std::make_shared<Recorder>();
  auto b = f.Prepare(second);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(second->Work().size(), 1u);
  auto discovery = second->WorkOf("network_discovery");
  ASSERT_FALSE(discovery.empty());
  EXPECT_EQ(discovery[0]["origin"], "network_changed");
  auto used = second->Of("network_snapshot_used");
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0]["origin"], "joined");
  EXPECT_EQ(used[0]["network_data_generation"], "2");
  EXPECT_NE(discovery[0]["shared_work_id"], startup[0]["shared_work_id"]);
  EXPECT_EQ(Names((*b)->services()), (std::vector<std::string>{"en1"}));
  EXPECT_EQ(f.machine.Listings(), 2);

  // A change after it: the next preparation joins a new discovery again.
  f.owner->MarkNetworkChanged();
  auto third = std::make_shared<Recorder>();
  ASSERT_TRUE(f.Prepare(third).has_value());
  auto again = third->WorkOf("network_discovery");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0]["origin"], "network_changed");
  EXPECT_EQ(f.owner->NetworkChanges(), 3u);
}

TEST(PreparationOwnerTest, SnapshotWithoutUsableIPv4IsReadAgainAfterTwoSeconds) {
  Fixture f;
  // Only loopback and proxy-tunnel IPv4 addresses.
  net::Interface lo = Link(1, "lo", {"127.0.0.1/8"});
  lo.flags |= net::kFlagLoopback;
  f.machine.interfaces = {lo, Link(10, "en0", {"198.18.0.7/15", "2001:db8::7/64"})};
  auto prepare = [&](int64_t at_ms, std::shared_ptr<Recorder> capture = std::make_shared<Recorder>()) {
    f.clock_ms = at_ms;
    EXPECT_TRUE(f.Prepare(capture).has_value());
    auto discovery = capture->WorkOf("network_discovery");
    return std::make_pair(capture->First("network_snapshot_used")["origin"],
                          discovery.empty() ? std::string() : discovery[0]["origin"]);
  };
  // The startup discovery is held until its preparation waits for it: one
  // that ended first would leave a fresh snapshot to reuse.
  f.machine.Hold();
  auto first = std::make_shared<Recorder>();
  std::pair<std::string, std::string> startup;
  std::thread starting([&] { startup = prepare(0, first); });
  ASSERT_TRUE(first->WaitStarted("network_discovery_wait"));
  f.machine.Release();
  starting.join();
  EXPECT_EQ(startup, std::make_pair(std::string("joined"), std::string("startup")));
  EXPECT_EQ(prepare(1999), std::make_pair(std::string("reuse"), std::string()));
  // Once IPv4 is back, the recheck's snapshot is complete and kept.
  f.machine.Set([](Machine& m) { m.interfaces.push_back(Link(11, "en1", {"198.51.100.10/24"})); });
  EXPECT_EQ(prepare(2000), std::make_pair(std::string("joined"), std::string("incomplete_ipv4_recheck")));
  EXPECT_EQ(prepare(60000), std::make_pair(std::string("reuse"), std::string()));
  EXPECT_EQ(f.machine.Listings(), 2);
}

TEST(PreparationOwnerTest, FailedReads) {
  Fixture f;
  f.machine.readError = NewError("store gone");
  std::vector<std::string> network_reports;
  auto capture = std::make_shared<Recorder>();
  auto network = f.Prepare(capture, {}, [&](const Error& err) { network_reports.push_back(err.text()); });
  ASSERT_TRUE(network.has_value());
  EXPECT_TRUE((*network)->services().empty());
  EXPECT_EQ(f.Reported(), std::vector<std::string>{"read native service snapshot: store gone"});
  EXPECT_EQ(network_reports, std::vector<std::string>{"physical network snapshot unavailable: store gone"});

  // A failed interface listing fails the preparations that waited for it,
  // and the next one tries again.
  f.machine.Set([](Machine& m) { m.listError = NewError("netlink down"); });
  f.owner->MarkNetworkChanged();
  auto failing = std::make_shared<Recorder>();
  auto failed = f.Prepare(failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "netlink down");
  auto wait = failing->Of("network_discovery_wait");
  ASSERT_EQ(wait.size(), 2u);
  EXPECT_EQ(wait[1]["error"], "netlink down");
  // The failed discovery's capture ends with the failure and is sealed.
  ASSERT_EQ(failing->Work().size(), 1u);
  ASSERT_TRUE(failing->Work()[0]->WaitSealed());
  auto discovery = failing->WorkOf("network_discovery");
  ASSERT_EQ(discovery.size(), 2u);
  EXPECT_EQ(discovery[1]["phase"], "failed");
  EXPECT_EQ(discovery[1]["error"], "netlink down");
  EXPECT_EQ(discovery[1]["count"], "0");
  f.machine.Set([](Machine& m) { m.listError = Error(); });
  auto again = std::make_shared<Recorder>();
  ASSERT_TRUE(f.Prepare(again).has_value());
  auto retried = again->WorkOf("network_discovery");
  ASSERT_FALSE(retried.empty());
  EXPECT_EQ(retried[0]["origin"], "network_changed");
  // The owner's callback got the failure once (Close waits for the task
  // that reports it).
  EXPECT_FALSE(f.owner->Close());
  const auto reported = f.Reported();
  EXPECT_EQ(std::count(reported.begin(), reported.end(), "netlink down"), 1) << reported.size();
}

TEST(PreparationOwnerTest, CloseEndsWaitingPreparationsAndRefusesNewOnes) {
  Fixture f;
  f.machine.Hold();
  Result<std::shared_ptr<Network>> waiting;
  std::thread t([&] { waiting = f.Prepare(std::make_shared<Recorder>()); });
  ASSERT_TRUE(f.machine.WaitListings(1));
  ASSERT_FALSE(f.owner->Close());
  t.join();
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().text(), "context canceled");
  auto later = f.Prepare(std::make_shared<Recorder>());
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().text(), "context canceled");
  // Failures of a closing owner are not reported.
  EXPECT_TRUE(f.Reported().empty());

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel(Error());
  Fixture g;
  auto ended = g.owner->Prepare(ctx, {}, {}, nullptr, nullptr);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(g.machine.Listings(), 0);
}

TEST(PreparationOwnerTest, HostHoldbackBookkeeping) {
  Fixture f;
  const std::string scope(64, 'a'), other(64, 'b');
  EXPECT_FALSE(f.owner->shouldSkipHostHoldback(scope));
  f.owner->confirmNetworkScope(scope);  // no change yet: nothing stored
  f.owner->MarkNetworkChanged();
  EXPECT_TRUE(f.owner->shouldSkipHostHoldback(scope));
  f.owner->confirmNetworkScope(scope);
  EXPECT_FALSE(f.owner->shouldSkipHostHoldback(scope));
  EXPECT_TRUE(f.owner->shouldSkipHostHoldback(other));
  EXPECT_FALSE(f.owner->shouldSkipHostHoldback(""));
  f.owner->MarkNetworkChanged();
  EXPECT_TRUE(f.owner->shouldSkipHostHoldback(scope));
}

TEST(PreparationOwnerTest, StandbyServicesAddAtMostUpToFour) {
  auto named = [](std::vector<std::string> names) {
    std::vector<Service> out;
    for (auto& n : names) out.push_back(Service{"", n, 1, {}, {}, ""});
    return out;
  };
  EXPECT_EQ(Names(standbyServices(named({"a", "b", "c"}), named({"a", "d", "e"}))),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(Names(standbyServices(named({"a", "b", "c", "d", "e"}), named({"f"}))),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(Names(standbyServices(named({"a"}), named({"a", "b"}))), (std::vector<std::string>{"a", "b"}));
}

TEST(PreparationOwnerTest, CountsNetworkChangesOnlyWhileOpen) {
  auto owner = NewPreparationOwner("/tmp", "desktop", nullptr);
  owner->MarkNetworkChanged();
  owner->MarkNetworkChanged();
  EXPECT_EQ(owner->NetworkChanges(), 2u);
  EXPECT_FALSE(owner->BackgroundContext().Done());

  ASSERT_FALSE(owner->Close());
  EXPECT_TRUE(owner->Closed());
  EXPECT_TRUE(owner->BackgroundContext().Done());
  owner->MarkNetworkChanged();
  EXPECT_EQ(owner->NetworkChanges(), 2u);
}

TEST(PreparationOwnerTest, SecondCloseSucceedsWithoutClosingAgain) {
  auto owner = NewPreparationOwner("/tmp", "desktop", nullptr);
  EXPECT_FALSE(owner->Close());
  EXPECT_FALSE(owner->Close());
  EXPECT_TRUE(owner->Closed());
}

TEST(PreparationOwnerTest, TURNLatencyMeasurersPerScope) {
  char pattern[] = "/tmp/preparation-turn-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::vector<std::string> diagnostics;
  auto owner = NewPreparationOwner(dir, "desktop", [&](const Error& err) { diagnostics.push_back(err.text()); });
  const PreferenceScope a{"a", "https://cloud.example", "desktop"};
  const PreferenceScope b{"b", "https://cloud.example", "desktop"};
  const turnLatencyRecords records = {{std::string(32, 'c'), {.RTT = 0, .Transport = "", .Measured = 0,
                                                              .Failures = 1, .Cooldown = 1}}};
  for (const PreferenceScope* scope : {&a, &b}) {
    ASSERT_FALSE(writeTurnCache(turnCachePath(dir, "desktop", *scope), records));
  }

  auto measurer_a = owner->OpenTURNLatency(a, nullptr);
  auto measurer_b = owner->OpenTURNLatency(b, nullptr);
  // A network change the measurer sees counts as the owner's.
  measurer_a->NetworkChanged();
  EXPECT_EQ(owner->NetworkChanges(), 1u);

  // Forgetting a scope with a measurer closes it and removes its file.
  EXPECT_FALSE(owner->ForgetTURNLatency(a));
  EXPECT_FALSE(std::filesystem::exists(turnCachePath(dir, "desktop", a)));
  measurer_a->NetworkChanged();
  EXPECT_EQ(owner->NetworkChanges(), 1u);

  // Without one, only the file goes; a failure to remove it is reported.
  ASSERT_FALSE(writeTurnCache(turnCachePath(dir, "desktop", a), records));
  owner->reportTURNRetirement(a, NewError("forget successful path: store locked"));
  EXPECT_FALSE(std::filesystem::exists(turnCachePath(dir, "desktop", a)));
  EXPECT_EQ(diagnostics, std::vector<std::string>{"forget successful path: store locked"});

  // Closing the owner closes the rest without forgetting.
  EXPECT_FALSE(owner->Close());
  measurer_b->NetworkChanged();
  EXPECT_EQ(owner->NetworkChanges(), 1u);
  EXPECT_TRUE(std::filesystem::exists(turnCachePath(dir, "desktop", b)));
  std::filesystem::remove_all(dir);
}

// The discovery publishes its capture under the requester's folder; when
// that cannot be done the owner's callback hears of it.
TEST(PreparationOwnerTest, SharedWorkPublicationFailuresReachTheOwner) {
  char pattern[] = "/tmp/preparation-capture-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  ASSERT_TRUE(std::filesystem::create_directory(root + "/shared"));
  ASSERT_EQ(::chmod((root + "/shared").c_str(), 0755), 0);
  ::setenv("BRINDLEX_P2P_PATH_CAPTURE", root.c_str(), 1);
  std::promise<PathCaptureResult> published;
  auto capture = BeginPathCapture("desktop", "3b2f6c1e-8a4d-4e0f-9c7b-5d1a2e3f4a5b", "",
                                  [&](const PathCaptureResult& r) { published.set_value(r); });
  ASSERT_TRUE(capture);
  {
    Fixture f;
    ASSERT_TRUE(f.owner->Prepare(Context::Background(), {}, {}, nullptr, capture).has_value());
    EXPECT_FALSE(f.owner->Close());
    EXPECT_EQ(f.Reported(), std::vector<std::string>{"publish shared native network work: shared native network "
                                                     "capture directory is not private"});
  }
  EXPECT_TRUE(std::filesystem::is_empty(root + "/shared"));
  capture->Seal("closed");
  EXPECT_EQ(published.get_future().get().Status, "sealed");
  ::unsetenv("BRINDLEX_P2P_PATH_CAPTURE");
  std::filesystem::remove_all(root);
}

TEST(PathCaptureOwnerTest, WaitWithNothingPendingReturnsAtOnceEvenPastItsDeadline) {
  auto owner = NewPathCaptureOwner();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), Duration(0));
  EXPECT_FALSE(owner->Wait(ctx));
}

}  // namespace
}  // namespace brindlex::nativep2p
