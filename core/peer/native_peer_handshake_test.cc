// The handshake observation of owned peers connecting to a peer connection
// of the stack in network namespace "a": the debug records of a connecting
// peer, the bound on snapshots of one that never connects, and a log above
// debug level, which records nothing while the path capture still sees the
// layers' states.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/logowner/test_doubles.h"
#include "core/peer/native_peer.h"
#include "core/peer/testing/owned_session.h"
#include "core/webrtc/testing/peer_pair.h"
#include "core/webrtc/testing/waiter.h"
#include "tests/netns/netns.h"
#include "tests/netns/suite_topology.h"

namespace brindlex::peer {
namespace {

namespace netns = brindlex::testing::netns;
using Json = nlohmann::json;
using desktopclient::testing::ScriptedOwner;
using webrtc::testing::PollUntil;
using webrtc::testing::Waiter;
using namespace std::chrono_literals;

constexpr const char* kAttempt = "4a1f0e52-3b6c-4d7e-8f90-a1b2c3d4e5f6";

// The parsed handshake records of one peer, in the order written.
std::vector<Json> HandshakeRecords(const std::vector<std::string>& lines, const std::string& peer_id) {
  std::vector<Json> out;
  for (const std::string& line : lines) {
    // With exceptions off, a line that is not whole JSON, as polling may meet while the log is
    // being written, gives a discarded value that is_object then skips.
    Json j = Json::parse(line, nullptr, false);
    // The peer id matters because several peers can write to the same log.
    if (j.is_object() && j.value("msg", "") == "Desktop native handshake observation" &&
        j.value("native_peer_id", "") == peer_id) {
      out.push_back(std::move(j));
    }
  }
  return out;
}

// Keeps the order of the input, so element 0 is the first record of that operation.
std::vector<Json> WithOperation(const std::vector<Json>& records, const std::string& operation) {
  std::vector<Json> out;
  for (const Json& r : records) {
    if (r.value("operation", "") == operation) out.push_back(r);
  }
  return out;
}

using peer_testing::Session;

class NativePeerHandshakeTest : public netns::SuiteTopologyTest {
 protected:
  // Runs fn in namespace "a", where the peers gather and connect.
  void InA(const std::function<void()>& fn) {
    // A fatal assertion inside fn only returns from fn; the test body goes on after InA and has to
    // check what it needs again.
    Error run = topo_->RunIn("a", fn);
    EXPECT_FALSE(run) << run.text();
  }

};

// Drives one peer from offer to close with a refused answer on the way, then checks the records by
// operation. The waits inside the lambda make sure that a snapshot exists both before the answer
// and after the channel opened.
TEST_F(NativePeerHandshakeTest, ConnectingPeerRecordsItsStepsStatesSnapshotsAndClose) {
  ScriptedOwner logs(logging::kLevelDebug);
  // Declared outside the lambda because the records are picked out by this id after the session is
  // gone.
  std::string id;
  InA([&] {
    auto owner = NewPeerOwner({.log_trace = "trace_root", .logs = logs.owner});
    Session session(owner);
    ASSERT_FALSE(session.id.empty());
    id = session.id;
    session.Offer();
    // A description the stack refuses is logged without its text.
    EXPECT_TRUE(session.peer->Description("answer", "v=0\r\nx-secret-line-7731\r\n", false));
    // At least one snapshot while the peer still waits for its answer.
    ASSERT_TRUE(PollUntil([&] { return !WithOperation(HandshakeRecords(logs.file->Lines(), id),
                                                      "native_handshake_snapshot").empty(); },
                          20s));
    session.Answer();
    ASSERT_TRUE(session.events.WaitForValue("open", 20s));
    ASSERT_TRUE(session.states.WaitForValue("connected", 20s));
    // The tick after the channel opened logs the last snapshot.
    ASSERT_TRUE(PollUntil(
        [&] {
          for (const Json& s : WithOperation(HandshakeRecords(logs.file->Lines(), id), "native_handshake_snapshot")) {
            if (s.value("data_channel_state", "") == "open") return true;
          }
          return false;
        },
        20s));
    // Without an applied candidate the remote_candidate step expected below would have no record.
    EXPECT_GT(session.applied_candidates, 0u);
    session.Close();
    EXPECT_FALSE(owner->Close());
  });
  // Repeats the check made in the lambda, whose failure would not have stopped the test here.
  ASSERT_FALSE(id.empty());
  // The final reading of the lines comes after the log owner has closed, unlike the readings
  // during polling.
  auto [stats, err] = logs.owner->Close(std::nullopt);
  ASSERT_FALSE(err) << err.text();
  const std::vector<Json> records = HandshakeRecords(logs.file->Lines(), id);
  ASSERT_FALSE(records.empty()) << stats.error_summary;

  for (const Json& r : records) {
    EXPECT_EQ(r.value("level", ""), "DEBUG") << r;
    EXPECT_EQ(r.value("event", ""), "connection.lifecycle") << r;
    // Searches the whole dumped record, so the refused text may not turn up in a field nobody
    // thought of either.
    EXPECT_EQ(r.dump().find("x-secret-line-7731"), std::string::npos) << r;
  }

  // The signalling steps, each with its outcome.
  const struct {
    const char* operation;
    const char* phase;
    const char* outcome;
  } steps[] = {
      {"native_handshake_create", "applied", "success"},
      {"native_handshake_channel_create", "applied", "success"},
      {"native_handshake_offer", "applied", "success"},
      {"native_handshake_local_description", "applied", "success"},
      {"native_handshake_remote_candidate", "applied", "success"},
  };
  // Looks at the first record of each step only; later ones, such as further candidates, are not
  // compared.
  for (const auto& step : steps) {
    const std::vector<Json> found = WithOperation(records, step.operation);
    ASSERT_FALSE(found.empty()) << step.operation;
    EXPECT_EQ(found[0].value("phase", ""), step.phase) << found[0];
    EXPECT_EQ(found[0].value("outcome", ""), step.outcome) << found[0];
    EXPECT_FALSE(found[0].contains("error_summary")) << found[0];
  }
  const std::vector<Json> remote = WithOperation(records, "native_handshake_remote_description");
  // The refused description comes first and the real answer second, so the indexes below follow
  // the order of the calls.
  ASSERT_EQ(remote.size(), 2u);
  EXPECT_EQ(remote[0].value("phase", ""), "failed");
  EXPECT_EQ(remote[0].value("outcome", ""), "failure");
  // Matches part of the fixed sentence that stands in for the stack's error.
  EXPECT_NE(remote[0].value("error_summary", "").find("did not apply the session description"), std::string::npos)
      << remote[0];
  EXPECT_EQ(remote[1].value("phase", ""), "applied");
  const std::vector<Json> gathered = WithOperation(records, "native_handshake_local_candidate");
  ASSERT_FALSE(gathered.empty());
  EXPECT_EQ(gathered[0].value("local_candidate_kind", ""), "host");

  // Every layer reached its working state.
  std::set<std::string> states;
  // Layers may repeat states and interleave, so they are gathered as "layer/status" in a set and
  // only their presence is checked.
  for (const Json& r : WithOperation(records, "native_handshake_state")) {
    states.insert(r.value("handshake_layer", "") + "/" + r.value("status", ""));
  }
  for (const char* want : {"peer/connected", "ice/connected", "ice_gathering/complete", "dtls/connected",
                           "sctp/connected", "data_channel/open"}) {
    EXPECT_TRUE(states.contains(want)) << want;
  }
  const std::vector<Json> selected = WithOperation(records, "native_handshake_selected_pair");
  ASSERT_FALSE(selected.empty());
  EXPECT_EQ(selected[0].value("local_candidate_kind", ""), "host");
  EXPECT_EQ(selected[0].value("remote_candidate_kind", ""), "host");

  // Snapshots until the channel opened, the last one listing the selected
  // pair first.
  const std::vector<Json> snapshots = WithOperation(records, "native_handshake_snapshot");
  // One snapshot was awaited before the answer and one after the channel opened, which makes two
  // at least; fifteen is the limit for a peer.
  ASSERT_GE(snapshots.size(), 2u);
  EXPECT_LE(snapshots.size(), 15u);
  // The first reading was awaited before the answer was given, so the channel cannot be open in
  // it.
  EXPECT_EQ(snapshots.front().value("data_channel_state", ""), "connecting");
  const Json& last = snapshots.back();
  EXPECT_EQ(last.value("data_channel_state", ""), "open");
  EXPECT_EQ(last.value("peer_state", ""), "connected");
  EXPECT_EQ(last.value("pair_stats_status", ""), "reported");
  ASSERT_TRUE(last["candidate_pairs"].is_array() && !last["candidate_pairs"].empty()) << last;
  EXPECT_EQ(last["candidate_pairs"][0].value("selected", false), true) << last;
  EXPECT_EQ(last["candidate_pairs"][0]["pair_ref"].get<std::string>().size(), 16u);

  // The close record comes last and carries the last snapshot: the
  // teardown's own state changes are not recorded.
  const Json& close = records.back();
  EXPECT_EQ(close.value("operation", ""), "native_handshake_before_close");
  EXPECT_EQ(close.value("phase", ""), "completed");
  EXPECT_EQ(close.value("outcome", ""), "success");
  EXPECT_EQ(close.value("snapshot_status", ""), "last_pre_close");
  EXPECT_EQ(close.value("channel_state_at_close_request", ""), "open");
  // The fallback of -1 makes a missing count fail instead of passing for zero; the snapshot age
  // below works the same way.
  EXPECT_EQ(close.value("dropped_detail_count", -1), 0);
  // Equal times show that the close record was built from the stored snapshot and not from a new
  // reading.
  EXPECT_EQ(close.value("observed_at", ""), last.value("observed_at", ""));
  EXPECT_GE(close.value("snapshot_age_ms", -1), 0);
  EXPECT_FALSE(close.contains("error_summary"));
  EXPECT_EQ(WithOperation(records, "native_handshake_before_close").size(), 1u);
}

// Two peers share one log: the first is left without an answer until its snapshots run out, the
// second is closed before it has any. Their close records are told apart by peer id.
TEST_F(NativePeerHandshakeTest, UnansweredPeerStopsAfterFifteenSnapshots) {
  ScriptedOwner logs(logging::kLevelDebug);
  std::string waiting_id;
  std::string closed_at_once_id;
  InA([&] {
    auto owner = NewPeerOwner({.log_trace = "trace_root", .logs = logs.owner});
    Session waiting(owner);
    ASSERT_FALSE(waiting.id.empty());
    waiting_id = waiting.id;
    waiting.Offer();
    // Fifteen ticks take about fifteen seconds; the limit of 40 leaves room for slow readings.
    ASSERT_TRUE(PollUntil(
        [&] {
          return WithOperation(HandshakeRecords(logs.file->Lines(), waiting_id), "native_handshake_snapshot").size() >=
                 15;
        },
        40s));
    // Longer than a tick: a task that went on would log a sixteenth.
    std::this_thread::sleep_for(1500ms);
    waiting.Close();

    // Closed before its first tick.
    Session closed_at_once(owner);
    // The first tick is due a second after the start, so an immediate close finds no stored
    // snapshot.
    closed_at_once_id = closed_at_once.id;
    closed_at_once.Close();
    EXPECT_FALSE(owner->Close());
  });
  auto [stats, err] = logs.owner->Close(std::nullopt);
  ASSERT_FALSE(err) << err.text();

  const std::vector<Json> records = HandshakeRecords(logs.file->Lines(), waiting_id);
  EXPECT_EQ(WithOperation(records, "native_handshake_snapshot").size(), 15u);
  ASSERT_FALSE(records.empty());
  const Json& close = records.back();
  EXPECT_EQ(close.value("operation", ""), "native_handshake_before_close");
  // Running out of snapshots is not an error: the peer never opened and was simply closed, which
  // is recorded as a cancellation.
  EXPECT_EQ(close.value("phase", ""), "cancelled");
  EXPECT_EQ(close.value("outcome", ""), "noop");
  EXPECT_EQ(close.value("snapshot_status", ""), "last_pre_close");
  EXPECT_EQ(close.value("channel_state_at_close_request", ""), "connecting");
  // No answer was ever applied, so ICE had no remote side to check against and stayed in its first
  // state.
  EXPECT_EQ(close.value("ice_state", ""), "new");

  const std::vector<Json> at_once = HandshakeRecords(logs.file->Lines(), closed_at_once_id);
  ASSERT_FALSE(at_once.empty());
  const Json& unavailable = at_once.back();
  EXPECT_EQ(unavailable.value("operation", ""), "native_handshake_before_close");
  EXPECT_EQ(unavailable.value("snapshot_status", ""), "unavailable");
  // Holds for an empty field and for a missing one, as both read as "".
  EXPECT_EQ(unavailable.value("channel_state_at_close_request", ""), "");
  // Time and age belong to a snapshot, so without one they have to be absent, not zero.
  EXPECT_FALSE(unavailable.contains("observed_at"));
  EXPECT_FALSE(unavailable.contains("snapshot_age_ms"));
}

// Reports the same warning twice and changes only the closing flag in between, so the differences
// in the two records can come from nothing else.
TEST(NativePeerHandshakeCloseTest, WarningsOfAClosingObservedPeerAreCleanUp) {
  ScriptedOwner logs(logging::kLevelDebug);
  auto peer = std::make_shared<NativePeer>("5", logs.owner, "trace_root", PeerObservationContext{});
  // The test keeps its own reference to the observer so that it can set closing without running a
  // real close.
  auto observer = std::make_shared<HandshakeObserver>();
  peer->setHandshakeObserver(observer);
  peer->reportScopedDiagnostic("sctp", "warn", NewError("association aborted"));
  observer->closing.store(true);
  peer->reportScopedDiagnostic("sctp", "warn", NewError("association aborted"));
  // Only the first reaches the page.
  EXPECT_EQ(peer->Observation().queued_events, 1);
  (void)logs.owner->Close(std::nullopt);
  std::vector<Json> records;
  // Parsing is strict here: a malformed line throws and fails the test.
  for (const std::string& line : logs.file->Lines()) records.push_back(Json::parse(line));
  // Both warnings are in the log, although only one was queued for the page.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].value("reason", ""), "native_transport_diagnostic");
  // The fallback is the opposite of the expected value, so a missing field fails; the check on the
  // second record does the same with false.
  EXPECT_EQ(records[0].value("during_cleanup", true), false);
  EXPECT_EQ(records[1].value("reason", ""), "cleanup_transport_diagnostic");
  EXPECT_EQ(records[1].value("level", ""), "DEBUG");
  EXPECT_EQ(records[1].value("during_cleanup", false), true);
}

// Calls the peer directly, with no connection behind it, so the counts depend only on the calls
// made here.
TEST(NativePeerHandshakeCloseTest, DetailRecordsStopAtTheLimitAndTheCloseCountsTheRest) {
  ScriptedOwner logs(logging::kLevelDebug);
  auto peer = std::make_shared<NativePeer>("6", logs.owner, "trace_root", PeerObservationContext{});
  peer->setHandshakeObserver(std::make_shared<HandshakeObserver>());
  // One more than the 96 records allowed: the last is not logged but counted as dropped.
  for (int i = 0; i < 97; ++i) peer->handshakeCandidateGathered("candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host");
  // Is still recorded although the candidates have used up their allowance, because transactions
  // have a counter of their own.
  peer->observeUnknownICETransaction("0x00112233445566778899aabb");
  EXPECT_FALSE(peer->Close());
  (void)logs.owner->Close(std::nullopt);
  const std::vector<Json> records = HandshakeRecords(logs.file->Lines(), "6");
  const std::vector<Json> gathered = WithOperation(records, "native_handshake_local_candidate");
  ASSERT_EQ(gathered.size(), 96u);
  EXPECT_EQ(gathered[0].value("local_candidate_kind", ""), "host");
  const std::vector<Json> discarded = WithOperation(records, "native_handshake_ice_response_discarded");
  ASSERT_EQ(discarded.size(), 1u);
  // The length of 12 is needed because the first byte is zero: built from the bare literal, the
  // string would end there and be empty.
  EXPECT_EQ(discarded[0].value("transaction_ref", ""),
            handshakeReference("6", std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb", 12)));
  EXPECT_EQ(discarded[0].value("reason", ""), "unknown_transaction");
  ASSERT_FALSE(records.empty());
  const Json& close = records.back();
  EXPECT_EQ(close.value("operation", ""), "native_handshake_before_close");
  // Only the 97th candidate was refused, so the total is one.
  EXPECT_EQ(close.value("dropped_detail_count", -1), 1);
  EXPECT_EQ(close.value("phase", ""), "cancelled");
  EXPECT_EQ(close.value("outcome", ""), "noop");
  // No snapshot task was started for this peer, so there was nothing for the close to refer to.
  EXPECT_EQ(close.value("snapshot_status", ""), "unavailable");
}

// BRINDLEX_P2P_PATH_CAPTURE at a private folder while it lives.
class CaptureRoot {
 public:
  CaptureRoot() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/peer-handshake-capture-XXXXXX";
    // A fatal assertion returns from its function, which a constructor does not allow, so this one
    // is not fatal.
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    ::chmod(dir.c_str(), 0700);
    ::setenv("BRINDLEX_P2P_PATH_CAPTURE", dir.c_str(), 1);
  }
  ~CaptureRoot() {
    ::unsetenv("BRINDLEX_P2P_PATH_CAPTURE");
    // Deletes the documents too, so EventKinds must be called while the object lives.
    std::filesystem::remove_all(dir);
  }
  // The kinds of the events of the one capture document written.
  std::set<std::string> EventKinds() const {
    std::set<std::string> kinds;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      // Other files in the tree are passed over, and below so are documents that do not parse or
      // have no events.
      if (e.path().extension() != ".json") continue;
      std::ifstream in(e.path());
      Json doc = Json::parse(in, nullptr, false);
      if (!doc.is_object() || !doc.contains("events")) continue;
      for (const Json& event : doc["events"]) kinds.insert(event.value("kind", ""));
    }
    return kinds;
  }

  std::string dir;
};

// Runs a full connection with the log at info level. The log must stay free of lifecycle records
// while the capture document still holds the layer states, which shows that the two outputs do not
// depend on each other.
TEST_F(NativePeerHandshakeTest, AboveDebugNothingIsObservedButTheCaptureSeesTheLayers) {
  ScriptedOwner logs(logging::kLevelInfo);
  // Comes before the capture owner, so the variable is already set when that is created.
  CaptureRoot root;
  auto captures = nativep2p::NewPathCaptureOwner();
  InA([&] {
    auto owner = NewPeerOwner({.log_trace = "trace_root", .path_captures = captures, .logs = logs.owner});
    PeerConfig config;
    config.observation_context.p2p_attempt_id = kAttempt;
    Session session(owner, config);
    ASSERT_FALSE(session.id.empty());
    // Above debug level the peer gets no observer at all, so the snapshot task is not started
    // either.
    EXPECT_EQ(std::dynamic_pointer_cast<NativePeer>(session.peer)->handshakeObserver(), nullptr);
    session.Offer();
    session.Answer();
    ASSERT_TRUE(session.events.WaitForValue("open", 20s));
    ASSERT_TRUE(session.states.WaitForValue("connected", 20s));
    session.Close();
    EXPECT_FALSE(owner->Close());
  });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  // Waits for the captures to finish before their documents are read from disk; the context bounds
  // the wait to 20 seconds.
  ASSERT_FALSE(captures->Wait(ctx));
  auto [stats, err] = logs.owner->Close(std::nullopt);
  ASSERT_FALSE(err) << err.text();
  // The event name is shared by the handshake records and the path capture's own debug record, so
  // this rules out both.
  for (const std::string& line : logs.file->Lines()) {
    EXPECT_EQ(line.find("connection.lifecycle"), std::string::npos) << line;
  }

  const std::set<std::string> kinds = root.EventKinds();
  // The capture joins layer and status with an underscore, so "dtls" and "connected" appear as
  // "dtls_connected".
  for (const char* want :
       {"peer_connected", "ice_connected", "ice_gathering_complete", "dtls_connected", "data_channel_open"}) {
    EXPECT_TRUE(kinds.contains(want)) << want;
  }
  // The SCTP layer is reported only to an observer.
  EXPECT_FALSE(kinds.contains("sctp_connected"));
}

}  // namespace
}  // namespace brindlex::peer
