/*
 * Drives the process-wide host with JSON commands and checks what initialize, begin_document and
 * shutdown do to its epoch, owners and stopped flag. Most tests run on fixture owners whose
 * failures and running requests are scripted; MadeHTTP(i) returns them in creation order, so 0
 * comes from initialize and 1 from the first accepted document change. Each test walks the same
 * sequence: initialize, then rising document epochs, then shutdown, after which the host refuses
 * further work until a reset. Answers are compared largely as raw JSON text, and Host() is read
 * directly for what they do not show. The last test repeats the sequence with the real owners.
 */
#include "core/bridge/host_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/bridge/internal/test_owners.h"

namespace brindlex::bridge {
namespace {

using testing::Call;
using testing::HostFixture;
using testing::Reply;

// The whole configuration with every field empty, as the answer spells it. It is compared as raw
// text, so key order and spacing count. The cloud object holds base_url alone here, without the
// realm of a successful answer.
constexpr const char* kEmptyConfig =
    R"({"cloud":{"base_url":""},"log":{"format":"","level":"","output":"","dir":"","retention_hours":0,)"
    R"("rotation_interval":"","max_file_bytes":0,"max_total_bytes":0},"update":{"early_access":false},)"
    R"("window":{"use_system_title_bar":false},"diagnostics":{"interaction_flight_recorder":false},"source":""})";

using HostStateTest = HostFixture;

TEST_F(HostStateTest, SecondInitializeFailsAndKeepsTheFirstConfiguration) {
  // An explicit base_url gives a cloud object of just address and realm; the automatic routing
  // test below shows the longer form.
  WriteConfig("[cloud]\nbase_url = \"https://app.brindlex.com\"\n");
  Reply first = Initialize();
  ASSERT_FALSE(first.Has("error_code")) << first.text;
  EXPECT_EQ(first.ResultRaw("cloud"), R"({"base_url":"https://app.brindlex.com","realm":"prod"})");

  // The file changes before the second call, so a host that loaded it again would lose the
  // base_url checked below.
  WriteConfig("");
  Reply second = Initialize();
  EXPECT_EQ(second.String("error_summary"),
            "Desktop native operation: Desktop native host already initialized or stopped");
  EXPECT_EQ(second.Raw("result"), kEmptyConfig);
  EXPECT_EQ(Host().config.cloud.base_url, "https://app.brindlex.com");
  // Still one: the refused call did not get as far as making an HTTP owner.
  EXPECT_EQ(MadeHTTPCount(), 1u);
}

// Tests that run several cases in one process put the host back after each.
TEST_F(HostStateTest, AResetAfterShutdownLetsTheHostInitializeAgain) {
  ASSERT_FALSE(Initialize().Has("error_code"));
  Error running = ResetHostForTesting();
  // An Error tests true when it holds a failure, so this expects the reset to be refused while the
  // host runs.
  ASSERT_TRUE(running);
  EXPECT_EQ(running.text(), "the host is running: shut it down first");
  EXPECT_FALSE(Host().stopped);
  ASSERT_FALSE(Call(R"({"operation":"shutdown"})").Has("error_code"));
  // Shutdown alone does not make the host fresh: initialize stays refused until the reset clears
  // the stopped flag.
  EXPECT_EQ(Initialize().String("error_summary"),
            "Desktop native operation: Desktop native host already initialized or stopped");

  EXPECT_FALSE(ResetHostForTesting());
  EXPECT_FALSE(Host().stopped);
  EXPECT_EQ(Host().http, nullptr);
  Reply again = Initialize();
  ASSERT_FALSE(again.Has("error_code")) << again.text;
  EXPECT_EQ(MadeHTTPCount(), 2u);  // the test's factories were kept
  // A host still marked stopped would answer desktop_host_stopped here.
  EXPECT_FALSE(Call(R"({"operation":"begin_document","document_epoch":1})").Has("error_code"));
}

TEST_F(HostStateTest, BadConfigurationThenGoodOne) {
  // A number where a string belongs makes loading fail before an owner is made, hence the count of
  // 0 below.
  WriteConfig("[cloud]\nbase_url = 5\n");
  Reply bad = Initialize();
  EXPECT_EQ(bad.String("error_code"), "desktop_native_failed");
  EXPECT_EQ(bad.Raw("result"), kEmptyConfig);
  EXPECT_EQ(MadeHTTPCount(), 0u);

  // The failed attempt left no state behind, so the same host accepts a corrected file without a
  // reset.
  WriteConfig("");
  Reply good = Initialize();
  ASSERT_FALSE(good.Has("error_code")) << good.text;
  EXPECT_EQ(good.ResultRaw("source"), R"("file")");
}

TEST_F(HostStateTest, HTTPOwnerFailureLeavesTheHostUninitialised) {
  // One scripted failure: the first initialize uses it up and the one at the end of the test
  // succeeds.
  http_failures_ = 1;
  Reply failed = Initialize();
  EXPECT_EQ(failed.String("error_summary"), "Desktop native operation: native HTTP owner cannot start");
  // The gate reports a missing owner, not a stopped host: a failed initialize must not set the
  // stopped flag.
  EXPECT_EQ(Call(R"({"operation":"http_poll"})").String("error_summary"),
            "Desktop native operation: Desktop native host is not initialized");
  EXPECT_FALSE(Initialize().Has("error_code"));
}

TEST_F(HostStateTest, AutomaticRoutingAnswersTheSelectorsChoice) {
  Reply reply = Initialize();
  const json::Value* cloud = reply.doc.root().Find("result")->Find("cloud");
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->Find("auto_routing")->raw(), "true");
  EXPECT_EQ(cloud->Find("realm")->string_value(), "prod");
  const json::Value* seeds = cloud->Find("seed_origins");
  ASSERT_NE(seeds, nullptr);
  // The selector's choice is not fixed by the test; it only has to offer seeds and settle on some
  // address.
  ASSERT_FALSE(seeds->items().empty());
  EXPECT_FALSE(cloud->Find("base_url")->string_value().empty());
}

TEST_F(HostStateTest, NewDocumentReplacesTheOwnersAndRefusesTheOldEpoch) {
  ASSERT_FALSE(Initialize().Has("error_code"));
  // This reference keeps the replaced peer owner alive, so that the test can call it afterwards
  // and see that it was closed.
  const auto first_peers = Host().peers;
  // A command that succeeds with nothing to report answers an empty object.
  EXPECT_EQ(Call(R"({"operation":"begin_document","document_epoch":1})").text, "{}");
  EXPECT_EQ(MadeHTTP(0)->closes.load(), 1);
  EXPECT_EQ(MadeHTTPCount(), 2u);
  EXPECT_NE(Host().peers, first_peers);
  EXPECT_EQ(first_peers->Create({}).error().text(), "native peer owner closed");

  // Epoch 0 is below the current document 1, so the gate refuses the poll before it reaches an
  // owner.
  Reply stale = Call(R"({"operation":"http_poll","request_id":"r","document_epoch":0})");
  EXPECT_EQ(stale.String("error_code"), "desktop_document_superseded");

  // Equal and lower epochs change nothing.
  EXPECT_EQ(Call(R"({"operation":"begin_document","document_epoch":1})").text, "{}");
  EXPECT_EQ(Call(R"({"operation":"begin_document","document_epoch":0})").text, "{}");
  // Owner 1 belongs to the current document; a repeated or late epoch must neither close it nor
  // make a third owner.
  EXPECT_EQ(MadeHTTP(1)->closes.load(), 0);
  EXPECT_EQ(MadeHTTPCount(), 2u);
  EXPECT_EQ(Host().document, 1u);
}

TEST_F(HostStateTest, FailedCloseKeepsTheEpochAndTheRetryProceeds) {
  // The first begin_document meets this failure and the retry does not.
  peer_close_failures_ = 1;
  ASSERT_FALSE(Initialize().Has("error_code"));
  Reply failed = Call(R"({"operation":"begin_document","document_epoch":1})");
  EXPECT_EQ(failed.String("error_summary"), "Desktop native operation: close peer 7: transport stuck");
  // The epoch must stay at 0: had it moved to 1, the retry with epoch 1 would be ignored as equal
  // and the document would never get its new owners.
  EXPECT_EQ(Host().document, 0u);
  EXPECT_EQ(MadeHTTPCount(), 1u);

  EXPECT_EQ(Call(R"({"operation":"begin_document","document_epoch":1})").text, "{}");
  EXPECT_EQ(Host().document, 1u);
  EXPECT_EQ(MadeHTTPCount(), 2u);
}

TEST_F(HostStateTest, FailedOwnerCreationKeepsTheEpochWithoutListingTheOwnerTwice) {
  ASSERT_FALSE(Initialize().Has("error_code"));
  // A request worker that still runs keeps its closed owner in the draining list.
  MadeHTTP(0)->pending = 1;
  // The first change fails while making the successor, and the second goes through the change
  // again with the same old owner. That owner must end up in draining once, or shutdown would
  // count its one worker twice.
  http_failures_ = 1;
  EXPECT_EQ(Call(R"({"operation":"begin_document","document_epoch":1})").String("error_summary"),
            "Desktop native operation: native HTTP owner cannot start");
  EXPECT_EQ(Host().document, 0u);
  EXPECT_EQ(Call(R"({"operation":"begin_document","document_epoch":1})").text, "{}");
  ASSERT_EQ(Host().draining.size(), 1u);

  // A single worker still running is counted once.
  Reply report = Call(R"({"operation":"shutdown","shutdown_budget_ms":0})");
  EXPECT_EQ(report.ResultRaw("active_http_requests"), "1") << report.text;
}

TEST_F(HostStateTest, DrainingOwnerIsWaitedForFirstAndDroppedOnceFinished) {
  ASSERT_FALSE(Initialize().Has("error_code"));
  MadeHTTP(0)->pending = 1;
  ASSERT_EQ(Call(R"({"operation":"begin_document","document_epoch":1})").text, "{}");
  ASSERT_EQ(Host().draining.size(), 1u);

  // With its worker finished, owner 0 is dropped at the next change. Owner 1, replaced by that
  // change, has no worker and is not kept either, so the list ends up empty.
  MadeHTTP(0)->pending = 0;
  ASSERT_EQ(Call(R"({"operation":"begin_document","document_epoch":2})").text, "{}");
  EXPECT_TRUE(Host().draining.empty());

  // Owner 2 serves epoch 2 and is still busy when epoch 3 replaces it, so it drains while owner 3
  // becomes current.
  MadeHTTP(2)->pending = 1;
  ASSERT_EQ(Call(R"({"operation":"begin_document","document_epoch":3})").text, "{}");
  // Cleared so that the journal holds just what shutdown does.
  journal_->clear();
  Reply report = Call(R"({"operation":"shutdown","shutdown_budget_ms":0})");
  EXPECT_EQ(report.Raw("result"),
            R"({"native_host_stopped":true,"core_resources_stopped":false,"active_http_requests":1,"peer_handles":0})");
  EXPECT_EQ(report.String("error_code"), "desktop_native_failed");
  EXPECT_EQ(report.String("error_summary"),
            "Desktop native operation: wait for 1 native HTTP workers: deadline exceeded");
  // Journal names use the same index as MadeHTTP. The current owner 3 is closed before the waiting
  // starts, then the draining owner 2 is waited for ahead of it.
  const std::vector<std::string> want = {"close http3", "wait http2", "wait http3"};
  EXPECT_EQ(*journal_, want);
}

TEST_F(HostStateTest, HTTPWaitOfAShortBudgetEndsWithTheBudget) {
  ASSERT_FALSE(Initialize().Has("error_code"));
  MadeHTTP(0)->pending = 1;  // a request that never finishes
  // The host starts its budget somewhere inside the call, at a moment the test cannot see. Times
  // taken on both sides bound it: the deadline must lie between before + 500 ms and after + 500
  // ms.
  const auto before = std::chrono::steady_clock::now();
  Reply report = Call(R"({"operation":"shutdown","shutdown_budget_ms":500})");
  const auto after = std::chrono::steady_clock::now();
  EXPECT_EQ(report.String("error_code"), "desktop_native_failed");
  std::optional<std::chrono::steady_clock::time_point> deadline;
  {
    // Copied out under the owner's own mutex, so the assertions below run without holding it.
    std::lock_guard<std::mutex> lock(MadeHTTP(0)->mu_);
    deadline = MadeHTTP(0)->wait_deadline;
  }
  ASSERT_TRUE(deadline.has_value());
  // The budget's own end, not the 3 s limit of the HTTP wait.
  EXPECT_GE(*deadline, before + std::chrono::milliseconds(500));
  EXPECT_LE(*deadline, after + std::chrono::milliseconds(500));
}

// Run under ThreadSanitizer too: every reader and writer of the host state
// must hold the host lock.
TEST_F(HostStateTest, CallsFromManyThreadsMixingDocumentsRequestsPollsAndShutdown) {
  ASSERT_FALSE(Initialize().Has("error_code"));
  constexpr int kThreads = 16;
  constexpr int kRounds = 40;
  std::atomic<uint64_t> next_epoch{1};
  std::atomic<int> malformed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Read before the call, so another thread may have moved the document on by then; the
        // superseded error that follows is a valid answer.
        const std::string epoch = std::to_string(next_epoch.load());
        std::string command;
        // Thread 0 sends the single shutdown in round 20, halfway through; otherwise thread and
        // round pick the command. Thread 3 in round 2 gets 5 % 4 = 1, an http_request.
        switch (t == 0 && i == kRounds / 2 ? 4 : (t + i) % 4) {
          case 0:
            // The increment hands each begin_document its own epoch, though they may reach the
            // host out of order; a late lower one is ignored and answers an empty object.
            command = R"({"operation":"begin_document","document_epoch":)" + std::to_string(next_epoch++) + "}";
            break;
          case 1:
            command = R"({"operation":"http_request","document_epoch":)" + epoch +
                      R"(,"request":{"request_id":"r)" + std::to_string(t) + R"(","generation":1}})";
            break;
          case 2:
            command = R"({"operation":"http_poll","request_id":"r)" + std::to_string(t) +
                      R"(","document_epoch":)" + epoch + "}";
            break;
          case 3:
            command = R"({"operation":"http_cancel","request_id":"r)" + std::to_string(t) +
                      R"(","document_epoch":)" + epoch + "}";
            break;
          default:
            command = R"({"operation":"shutdown","shutdown_budget_ms":100})";
        }
        Reply reply = Call(command);
        // Errors are expected once the shutdown lands, so only an answer of none of the three
        // known shapes counts as malformed.
        if (reply.text != "{}" && !reply.Has("result") && !reply.Has("error_code")) ++malformed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(malformed.load(), 0);
  EXPECT_TRUE(Host().stopped);
  // At most 16 * 40 = 640 epochs were handed out, so 100000 is higher than the current one and the
  // refusal can only come from the stopped flag.
  EXPECT_EQ(Call(R"({"operation":"begin_document","document_epoch":100000})").String("error_code"),
            "desktop_host_stopped");
}

TEST_F(HostStateTest, ShutdownBeforeInitializeStopsTheHostForGood) {
  // The gate marks the host stopped before it finds that there is no owner, so this failing call
  // still ends the host's life.
  Reply reply = Call(R"({"operation":"shutdown"})");
  EXPECT_EQ(reply.String("error_code"), "desktop_native_failed");
  EXPECT_EQ(reply.String("error_summary"), "Desktop native operation: Desktop native host is not initialized");
  EXPECT_FALSE(reply.Has("result"));
  EXPECT_EQ(Initialize().String("error_summary"),
            "Desktop native operation: Desktop native host already initialized or stopped");
  EXPECT_EQ(Call(R"({"operation":"begin_document","document_epoch":1})").String("error_code"),
            "desktop_host_stopped");
  // Shutdown passes over the stopped check, so a repeat reaches the same missing owner instead of
  // answering desktop_host_stopped.
  EXPECT_EQ(Call(R"({"operation":"shutdown"})").String("error_summary"),
            "Desktop native operation: Desktop native host is not initialized");
}

TEST_F(HostStateTest, InvalidBudgetDoesNotStopTheHost) {
  ASSERT_FALSE(Initialize().Has("error_code"));
  // The budget is checked before the stopped flag is set, so a refused value leaves the host
  // running.
  EXPECT_EQ(Call(R"({"operation":"shutdown","shutdown_budget_ms":4501})").String("error_summary"),
            "Desktop native operation: invalid Desktop shutdown time budget");
  EXPECT_FALSE(Host().stopped);
  EXPECT_EQ(Call(R"({"operation":"begin_document","document_epoch":1})").text, "{}");
}

TEST_F(HostStateTest, SecondShutdownAnswersTheReportAgainOnClosedOwners) {
  ASSERT_FALSE(Initialize().Has("error_code"));
  const std::string want =
      R"({"result":{"native_host_stopped":true,"core_resources_stopped":true,"active_http_requests":0,"peer_handles":0}})";
  EXPECT_EQ(Call(R"({"operation":"shutdown"})").text, want);
  EXPECT_TRUE(Host().preparation->Closed());
  // Closed owners are kept after shutdown, so the report can be made again; an epoch other than
  // the current 0 does not alter it.
  EXPECT_EQ(Call(R"({"operation":"shutdown","document_epoch":5})").text, want);
  EXPECT_TRUE(Host().stopped);
  EXPECT_EQ(Call(R"({"operation":"http_request","request":{}})").String("error_code"), "desktop_host_stopped");
  EXPECT_EQ(Call(R"({"operation":"start_logging"})").String("error_summary"),
            "Desktop native operation: Desktop log owner cannot start in current lifecycle");
  // Observation still works on the closed peer owner of an initialised host.
  EXPECT_EQ(Call(R"({"operation":"test_peer_observation"})").ResultRaw("peers"), "[]");
}

TEST_F(HostStateTest, NetworkChangeReachesThePreparationOwnerUntilItCloses) {
  // Before initialize there is no preparation owner to tell, and the command still succeeds.
  EXPECT_EQ(Call(R"({"operation":"network_path_changed"})").text, "{}");
  ASSERT_FALSE(Initialize().Has("error_code"));
  // Epoch 7 is not the current document, yet the change is counted: this command does not depend
  // on the document.
  EXPECT_EQ(Call(R"({"operation":"network_path_changed","document_epoch":7})").text, "{}");
  EXPECT_EQ(Host().preparation->NetworkChanges(), 1u);
  EXPECT_EQ(Host().preparation->dir(), home_);
  Call(R"({"operation":"shutdown"})");
  EXPECT_EQ(Call(R"({"operation":"network_path_changed"})").text, "{}");
  // The closed owner no longer counts changes, while the command keeps succeeding.
  EXPECT_EQ(Host().preparation->NetworkChanges(), 1u);
}

TEST_F(HostStateTest, PeerObservationCarriesTheEpochAndNoLogIntegrityBeforeLogging) {
  ASSERT_FALSE(Initialize().Has("error_code"));
  // Epochs need only rise, not follow one another: the host goes from 0 straight to 4.
  ASSERT_EQ(Call(R"({"operation":"begin_document","document_epoch":4})").text, "{}");
  Reply reply = Call(R"({"operation":"test_peer_observation"})");
  EXPECT_EQ(reply.ResultRaw("document_epoch"), "4");
  EXPECT_EQ(reply.ResultRaw("peers"), "[]");
  // Empty raw text means that the result has no such value.
  EXPECT_EQ(reply.ResultRaw("log_integrity"), "");
  // Both counts depend on the machine and the moment, so only the lower bound is fixed.
  EXPECT_GE(std::stoll(reply.ResultRaw("usable_processors")), 1);
  EXPECT_GE(std::stoll(reply.ResultRaw("live_threads")), 1);
}

TEST_F(HostStateTest, NoPathCaptureWhenTheVariableIsUnset) {
  ASSERT_FALSE(Initialize().Has("error_code"));
  EXPECT_EQ(Host().pathCaptures, nullptr);
}

TEST_F(HostStateTest, NoPathCaptureWhenTheVariableIsEmpty) {
  ::setenv("BRINDLEX_P2P_PATH_CAPTURE", "", 1);
  // A variable that is set but empty counts as unset.
  ASSERT_FALSE(Initialize().Has("error_code"));
  EXPECT_EQ(Host().pathCaptures, nullptr);
}

TEST_F(HostStateTest, PathCaptureWhenTheVariableIsSet) {
  ::setenv("BRINDLEX_P2P_PATH_CAPTURE", "/tmp/captures", 1);
  ASSERT_FALSE(Initialize().Has("error_code"));
  EXPECT_NE(Host().pathCaptures, nullptr);
}

}  // namespace
}  // namespace brindlex::bridge

namespace brindlex::bridge {
namespace {

// The real owners, end to end: a document change and two shutdowns close
// each owner without a failure and leave nothing running.
TEST(RealOwnersTest, DocumentChangeAndRepeatedShutdown) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/bridge-real-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string home = dir_template;
  ::setenv("HOME", home.c_str(), 1);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // initialize reads it.
  std::ofstream(home + "/desktop.toml") << "[cloud]\nbase_url = \"https://app.brindlex.com\"\n";

  Reply init = Call(R"({"operation":"initialize","config_path":")" + home + R"(/desktop.toml"})");
  ASSERT_FALSE(init.Has("error_code")) << init.text;
  EXPECT_EQ(Call(R"({"operation":"begin_document","document_epoch":1})").text, "{}");
  // Cancelling a request the owner does not know is no error.
  EXPECT_EQ(Call(R"({"operation":"http_cancel","request_id":"none","document_epoch":1})").text, "{}");
  const std::string report =
      R"({"result":{"native_host_stopped":true,"core_resources_stopped":true,"active_http_requests":0,"peer_handles":0}})";
  EXPECT_EQ(Call(R"({"operation":"shutdown","shutdown_budget_ms":1000})").text, report);
  // A budget of 0 is enough here because the first shutdown left nothing to wait for.
  EXPECT_EQ(Call(R"({"operation":"shutdown","shutdown_budget_ms":0})").text, report);
  std::system(("rm -rf '" + home + "'").c_str());
}

}  // namespace
}  // namespace brindlex::bridge
