/*
 * Drives the "p2p_" operations from command text to reply text through Call, with fake owners and
 * peers behind the real host gate. Replies are compared as whole strings, so key order and absent
 * keys count too. The fakes return prepared values and note their calls in a journal, which shows
 * that a command reached the right method with its arguments in the right order, or reached
 * nothing at all. The fixture and the fake owner share the peers, so a test can still read a
 * peer's journal after its document has been replaced.
 */
#include <gtest/gtest.h>

#include "core/bridge/internal/router_doubles.h"
#include "core/bridge/internal/test_owners.h"

namespace brindlex::bridge {
namespace {

using testing::Call;
using testing::FakePeer;
using testing::FakePeerOwner;
using testing::HostFixture;

// Builds a failure reply in full. The summary has the same prefix for each code, so a test passes
// only the text that follows it.
std::string PeerFailure(std::string_view code, std::string_view text) {
  return R"({"error_code":")" + std::string(code) + R"(","error_summary":"Desktop native operation: )" +
         std::string(text) + R"("})";
}
// The code for a failure that is neither a stopped host nor a superseded document.
std::string PeerFailed(std::string_view text) { return PeerFailure("desktop_native_failed", text); }
// A result beside a native failure.
std::string PeerResultAndFailure(std::string_view result, std::string_view text) {
  // substr(1) drops the failure's opening brace so that the two objects join into one: the result
  // null gives {"result":null,"error_code":... and the failure's own closing brace ends it.
  return R"({"result":)" + std::string(result) + "," + PeerFailed(text).substr(1);
}

// An unknown peer_id and the id of an earlier document's peer get this same answer, so a caller
// cannot tell them apart.
const std::string kNoPeer = PeerFailed("native peer is closed or belongs to another document");
const std::string kSuperseded = PeerFailure("desktop_document_superseded", "Desktop document superseded");
const std::string kStopped = PeerFailure("desktop_host_stopped", "Desktop native host has stopped");

// What the failing peer's every operation fails with: its ICE password and a
// bare IPv6 address, neither of which the general redaction would recognise.
constexpr const char* kPeerPassword = "0TbZk3Qp9vXwYq";
const std::string kPeerFailureText =
    std::string("apply remote description: ice-pwd ") + kPeerPassword + " not accepted from 2001:db8::5";
// Both private values are replaced by their markers, while the words around them must come through
// unchanged.
const std::string kPeerFailureSummary =
    "apply remote description: ice-pwd [redacted] not accepted from [network-address]";

// The host, initialised, at document 2 with fake peer owners. The current
// owner holds peer 7, which answers every operation, and peer 8, whose
// every operation fails.
class PeerRouterTest : public HostFixture {
 protected:
  // The order matters: the factories must be in place before the host asks for an owner, and
  // begin_document must run before the peers are entered, because owner() means the newest owner.
  void SetUp() override {
    HostFixture::SetUp();
    OwnerFactories factories;
    {
      // The set handed over below starts empty, so the fixture's http factory is carried into it.
      // The inner block gives the lock back before the calls that follow.
      std::lock_guard<std::mutex> lock(Host().mu);
      factories.http = Host().factories.http;
    }
    // Keeps a second reference to each owner made, so a test can prepare it and read its journal
    // while the host uses it.
    factories.peers = [this](peer::PeerOwnerOptions) -> std::shared_ptr<peer::PeerOwner> {
      auto owner = std::make_shared<FakePeerOwner>();
      owners_.push_back(owner);
      return owner;
    };
    SetOwnerFactoriesForTesting(std::move(factories));
    ASSERT_FALSE(Initialize().Has("error_code"));
    // Document 2 leaves room for a stale epoch, 1, and a later one, 3.
    ASSERT_EQ(Call(R"({"operation":"begin_document","document_epoch":2})").text, "{}");

    healthy_->event.kind = "state";
    healthy_->event.state = "connected";
    healthy_->buffer.sequence = 4;
    healthy_->buffer.bytes = 12;
    healthy_->offer = {"offer", "v=0"};
    healthy_->stats.text = R"({"rtt_ms":12})";
    healthy_->reception.text = R"({"enabled":true,"description":null})";
    // Not set for failing_, whose confirm path answers false.
    healthy_->heartbeat_matches = true;

    // The failing peer also gets values, so that the tests can see them kept beside the failure.
    // Its stats text is left alone, which gives the null result.
    failing_->event.kind = "closed";
    failing_->buffer.sequence = 3;
    failing_->buffer.bytes = 262000;
    failing_->offer = {"offer", ""};
    failing_->private_values = {kPeerPassword};
    // These are the methods whose error the router passes on. RevokeHints, RetirePhase and
    // confirmHeartbeat are left out because the router takes no error from them.
    for (const char* method : {"Poll", "Send", "Description", "Offer", "Stats", "CreateChannel", "Candidate",
                               "SetConfiguration", "ReceivePhaseSignal", "PreparePhase", "PhaseOfferSent",
                               "PhaseSignalSent"}) {
      failing_->failures[method] = NewError(kPeerFailureText);
    }
    // Must follow the loop, since it replaces the entry made there. This text holds nothing
    // private and has to come out word for word.
    failing_->failures["Send"] = NewError("native data channel buffer budget exhausted");

    // Entered directly under fixed ids, so no create call appears in the owner's journal.
    owner()->peers["7"] = healthy_;
    owner()->peers["8"] = failing_;
  }

  // The newest owner, which after another begin_document is no longer the one holding peers 7 and
  // 8. Needs at least one owner to have been made, because back() on an empty vector is undefined.
  std::shared_ptr<FakePeerOwner> owner() { return owners_.back(); }

  std::vector<std::shared_ptr<FakePeerOwner>> owners_;  // in the order the host made them
  std::shared_ptr<FakePeer> healthy_ = std::make_shared<FakePeer>();
  std::shared_ptr<FakePeer> failing_ = std::make_shared<FakePeer>();
};

// One row of a table: a command sent as it stands and what must come of it. The name is printed
// when a row fails.
struct PeerCase {
  const char* name;
  std::string command;
  std::string want;       // the whole reply
  std::string want_call;  // the peer's last call afterwards, when not empty
};

// {"operation":"p2p_<operation>","document_epoch":2,"peer_id":"<peer>"<more>}
std::string PeerCommand(std::string_view operation, std::string_view peer, std::string_view more = "") {
  // more is pasted in after the peer_id, so it must be empty or begin with a comma: ,"text":"hi"
  // gives ..."peer_id":"7","text":"hi"}.
  return R"({"operation":"p2p_)" + std::string(operation) + R"(","document_epoch":2,"peer_id":")" +
         std::string(peer) + "\"" + std::string(more) + "}";
}

// Rows that differ in one point show which check wins: p2p_nonsense fails for its epoch when that
// is 1, for its peer when that is 12, and for its name only with epoch 2 and peer 7.
TEST_F(PeerRouterTest, GateAndOwnerOperations) {
  // A status and an error together, to show that the router passes on both.
  owner()->probe = {peer::TURNProbeStatus{.summary = {}, .provisional = true}, NewError("native TURN probe is unavailable")};
  // The id from create is expected as a JSON string, "1", but the startup family as a bare number,
  // 6.
  const std::vector<PeerCase> cases = {
      {"capabilities", R"({"operation":"p2p_capabilities","document_epoch":2})",
       R"({"result":{"ice_phase_receiver_version":1,"ice_path_fact_version":1,"ice_phase_enabled":true}})", ""},
      {"capabilities with a stale epoch", R"({"operation":"p2p_capabilities","document_epoch":1})", kSuperseded, ""},
      {"stale epoch before the name", R"({"operation":"p2p_nonsense","document_epoch":1,"peer_id":"7"})",
       kSuperseded, ""},
      {"later epoch", R"({"operation":"p2p_poll","document_epoch":3,"peer_id":"7"})", kSuperseded, ""},
      {"unknown peer", PeerCommand("poll", "12"), kNoPeer, ""},
      {"unknown name for an unknown peer", PeerCommand("nonsense", "12"), kNoPeer, ""},
      {"unknown name for a peer", PeerCommand("nonsense", "7"), PeerFailed("unsupported native peer command"), ""},
      {"close of an unknown peer", PeerCommand("close", "12"),
       R"({"result":{"received_frames":0,"polled_frames":0,"accepted_sends":0,"queued_events":0,"polls_received":0,"polls_returned":0}})",
       ""},
      {"probe answers its status beside the failure",
       R"({"operation":"p2p_turn_probe","document_epoch":2,"turn_probe":{"account_id":"acct","nodes":[{"server_key":"k","urls":["turn:t.example"]}],"online":true,"relay_failed":true}})",
       PeerResultAndFailure(R"({"summary":null,"provisional":true})", "native TURN probe is unavailable"), ""},
      {"create", R"({"operation":"p2p_create","document_epoch":2,"peer_config":{"connection_id":"c1"}})",
       R"({"result":"1"})", ""},
      {"startup family", R"({"operation":"p2p_startup_family","document_epoch":2,"peer_config":{}})",
       R"({"result":6})", ""},
  };
  // want_call stays empty in these rows; the two journals checked after the loop stand in for it.
  for (const PeerCase& c : cases) EXPECT_EQ(Call(c.command).text, c.want) << c.name;
  // The list is exact and in row order, so the refused commands and p2p_capabilities must have
  // added nothing. network_changed was not sent and so is missing from the probe's entry.
  EXPECT_EQ(owner()->journal.Calls(),
            (std::vector<std::string>{"SyncTURNProbe acct|1|online|relay_failed", "Create c1", "StartupFamily "}));
  // Peer 7 is named by the rows with a wrong epoch and by the unknown command, yet none of them
  // may call it.
  EXPECT_TRUE(healthy_->journal.Calls().empty());
}

// Checks the mapping from name and fields to method and arguments. Swapped arguments would show:
// p2p_phase_record passes sig|p1, while p2p_phase_signal_sent passes p1|sig.
TEST_F(PeerRouterTest, OperationsOnAPeer) {
  // The remote row expects PhaseReception as the last call, because the router reads the reception
  // after Description has succeeded. Optional fields left out of a command appear as none.
  const std::vector<PeerCase> cases = {
      {"poll", PeerCommand("poll", "7"), R"({"result":{"kind":"state","state":"connected"}})", "Poll"},
      {"send text", PeerCommand("send", "7", R"(,"text":"hi","data":"aGk=")"),
       R"({"result":{"sequence":4,"bytes":12}})", "Send hi|aGk=|text"},
      {"send binary", PeerCommand("send", "7", R"(,"data":"aGk=","binary":true)"),
       R"({"result":{"sequence":4,"bytes":12}})", "Send |aGk=|binary"},
      {"local description", PeerCommand("local", "7", R"(,"description":{"type":"offer","sdp":"v=0"})"), "{}",
       "Description offer|v=0|local"},
      {"remote description answers the phase reception",
       PeerCommand("remote", "7", R"(,"description":{"type":"answer","sdp":"v=0"})"),
       R"({"result":{"enabled":true,"description":null}})", "PhaseReception"},
      {"offer with options in any letter case", PeerCommand("offer", "7", R"(,"offer_options":{"icerestart":true})"),
       R"({"result":{"type":"offer","sdp":"v=0"}})", "Offer restart"},
      {"offer without options", PeerCommand("offer", "7"), R"({"result":{"type":"offer","sdp":"v=0"}})",
       "Offer none"},
      {"stats", PeerCommand("stats", "7"), R"({"result":{"rtt_ms":12}})", "Stats"},
      {"channel", PeerCommand("channel", "7", R"(,"label":"brindlex")"), "{}", "CreateChannel brindlex"},
      {"candidate", PeerCommand("candidate", "7", R"(,"candidate":{"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":0})"),
       "{}", R"(Candidate candidate:1|"0"|0|none)"},
      {"configuration",
       PeerCommand("configuration", "7", R"(,"request_id":"r1","peer_config":{"ice_servers":[{"urls":["turn:t.example"]}]})"),
       "{}", "SetConfiguration turn:t.example,|r1"},
      {"revoke hints", PeerCommand("revoke_hints", "7"), "{}", "RevokeHints"},
      {"confirm path", PeerCommand("confirm_path", "7", R"(,"path_confirmation":{"connection_id":"c1"})"),
       R"({"result":true})", "confirmHeartbeat c1|confirm"},
      {"observe heartbeat", PeerCommand("observe_heartbeat", "7", R"(,"path_confirmation":{"connection_id":"c1"})"),
       R"({"result":true})", "confirmHeartbeat c1|observe"},
      {"phase record", PeerCommand("phase_record", "7", R"(,"phase_signal":"sig","phase_request_id":"p1")"), "{}",
       "ReceivePhaseSignal sig|p1"},
      {"prepare phase",
       PeerCommand("prepare_phase", "7",
                   R"(,"phase_description":{"direction":"offer","mode":"v4-first"},"phase_request_id":"p1","ice_phase_peer_support":true)"),
       "{}", "PreparePhase v4-first|p1|true"},
      {"prepare phase without peer support",
       PeerCommand("prepare_phase", "7", R"(,"phase_description":{"mode":"v6-fallback"},"phase_request_id":"p2")"),
       "{}", "PreparePhase v6-fallback|p2|none"},
      {"phase reception", PeerCommand("phase_reception", "7"), R"({"result":{"enabled":true,"description":null}})",
       "PhaseReception"},
      {"phase offer sent",
       PeerCommand("phase_offer_sent", "7", R"(,"phase_request_id":"p1","phase_sdp":"v=0","written_phase":{"mode":"v6-reuse"})"),
       "{}", "PhaseOfferSent p1|v=0|v6-reuse"},
      {"phase signal sent", PeerCommand("phase_signal_sent", "7", R"(,"phase_request_id":"p1","phase_signal":"sig")"),
       "{}", "PhaseSignalSent p1|sig"},
      {"retire phase", PeerCommand("retire_phase", "7", R"(,"phase_request_id":"p1")"), "{}", "RetirePhase p1"},
      {"handshake failure names the connection in request_id",
       PeerCommand("handshake_failure", "7", R"(,"request_id":"c1")"), "{}", "NoteHandshakeFailure c1"},
      {"heartbeat failure", PeerCommand("heartbeat_failure", "7", R"(,"request_id":"c1")"), "{}",
       "NoteHeartbeatFailure c1"},
  };
  for (const PeerCase& c : cases) {
    EXPECT_EQ(Call(c.command).text, c.want) << c.name;
    // The rows share one journal, so only its last entry belongs to this row. A command that
    // called nothing would leave the previous row's entry there, and that differs from the one
    // wanted here.
    EXPECT_EQ(healthy_->journal.Last(), c.want_call) << c.name;
  }
}

// Covers the three shapes of a failing peer's answers: a failure alone, a failure beside the value
// the peer still returned, and operations that answer without an error.
TEST_F(PeerRouterTest, FailuresOfAPeer) {
  // The whole reply for operations that have no result beside their failure.
  const std::string redacted = PeerFailed(kPeerFailureSummary);
  // The remote row names its last call to prove that the reception is not read once Description
  // has failed; the empty part in answer||remote is the sdp the command left out.
  const std::vector<PeerCase> cases = {
      {"a failure holding an ICE password and an IPv6 address comes out redacted",
       PeerCommand("local", "8", R"(,"description":{"type":"offer","sdp":"v=0"})"), redacted, ""},
      {"send failure keeps its buffer observation", PeerCommand("send", "8", R"(,"text":"hi")"),
       PeerResultAndFailure(R"({"sequence":3,"bytes":262000})", "native data channel buffer budget exhausted"), ""},
      {"poll failure keeps its event", PeerCommand("poll", "8"),
       PeerResultAndFailure(R"({"kind":"closed"})", kPeerFailureSummary), ""},
      {"offer failure keeps its description", PeerCommand("offer", "8"),
       PeerResultAndFailure(R"({"type":"offer","sdp":""})", kPeerFailureSummary), ""},
      {"stats failure answers null without statistics", PeerCommand("stats", "8"),
       PeerResultAndFailure("null", kPeerFailureSummary), ""},
      {"remote failure answers no reception", PeerCommand("remote", "8", R"(,"description":{"type":"answer"})"),
       redacted, "Description answer||remote"},
      {"phase failure", PeerCommand("phase_offer_sent", "8", R"(,"phase_request_id":"p1")"), redacted, ""},
      {"confirm path never fails", PeerCommand("confirm_path", "8"), R"({"result":false})", ""},
      {"revoke hints never fails", PeerCommand("revoke_hints", "8"), "{}", ""},
      {"retire phase never fails", PeerCommand("retire_phase", "8"), "{}", ""},
  };
  for (const PeerCase& c : cases) {
    const std::string reply = Call(c.command).text;
    EXPECT_EQ(reply, c.want) << c.name;
    // Checked apart from the comparison above, so the password would be caught even if a row's
    // expected text came to contain it.
    EXPECT_EQ(reply.find(kPeerPassword), std::string::npos) << c.name;
    // An empty want_call means not checked here, unlike in the table of the healthy peer.
    if (!c.want_call.empty()) {
      EXPECT_EQ(failing_->journal.Last(), c.want_call) << c.name;
    }
  }
}

// A close that fails must still hand over the counts, and the peer must be gone afterwards.
TEST_F(PeerRouterTest, CloseAnswersTheObservationAlsoBesideItsFailure) {
  peer::PeerObservation observation;
  // Two counts are set, and the other four must still appear in the reply as 0.
  observation.received_frames = 5;
  observation.accepted_sends = 2;
  owner()->observations["8"] = observation;
  owner()->close_failure = NewError("close native peer: data channel stuck");
  EXPECT_EQ(Call(PeerCommand("close", "8")).text,
            PeerResultAndFailure(
                R"({"received_frames":5,"polled_frames":0,"accepted_sends":2,"queued_events":0,"polls_received":0,"polls_returned":0})",
                "close native peer: data channel stuck"));
  // The owner has let go of peer 8 in spite of the failed close, so a poll no longer finds it.
  EXPECT_EQ(Call(PeerCommand("poll", "8")).text, kNoPeer);
}

TEST_F(PeerRouterTest, PeerOfAnEarlierDocument) {
  // The new document gets a new owner, into which peers 7 and 8 were not entered.
  ASSERT_EQ(Call(R"({"operation":"begin_document","document_epoch":3})").text, "{}");
  // With the current epoch the gate lets the command through and the look-up fails; with the old
  // epoch, on the next line, the gate itself refuses it.
  EXPECT_EQ(Call(R"({"operation":"p2p_poll","document_epoch":3,"peer_id":"7"})").text, kNoPeer);
  EXPECT_EQ(Call(R"({"operation":"p2p_poll","document_epoch":2,"peer_id":"7"})").text, kSuperseded);
  EXPECT_TRUE(healthy_->journal.Calls().empty());
}

TEST_F(PeerRouterTest, AfterShutdown) {
  Call(R"({"operation":"shutdown"})");
  // Epoch 2 is still the one last begun, so this answer comes from the stopped host and not from
  // the epoch.
  EXPECT_EQ(Call(PeerCommand("poll", "7")).text, kStopped);
  EXPECT_EQ(Call(R"({"operation":"p2p_capabilities","document_epoch":2})").text, kStopped);
}

// Uses no fixture, so nothing here initialises the host. Epoch 5 and the unknown name do not
// change the answer, because the stopped check comes first.
TEST(PeerRouterBeforeInitializeTest, AnswersHostStopped) {
  for (const char* command : {R"({"operation":"p2p_capabilities"})", R"({"operation":"p2p_close","peer_id":"1"})",
                              R"({"operation":"p2p_nonsense","document_epoch":5})"}) {
    EXPECT_EQ(Call(command).text, kStopped) << command;
  }
}

}  // namespace
}  // namespace brindlex::bridge
