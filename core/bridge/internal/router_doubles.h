// Peers, peer owners, update managers and service-bootstrap managers whose
// answers the routers' tests script and whose calls they read back.
// Header-only; used by the tests alone.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/peer/peer_owner.h"
#include "core/redaction/private_value.h"
#include "core/selfupdate/updater.h"
#include "core/servicebootstrap/bootstrap.h"

namespace brindlex::bridge::testing {

// The calls a double received, one text per call, in order.
class CallJournal {
 public:
  // Locked, so that doubles called from several threads can share the order of one list.
  void Note(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy, so a test can walk through it while further calls are still being noted.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Empty text when nothing was called yet, so a test need not check for that first.
  std::string Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.empty() ? std::string() : calls_.back();
  }

 private:
  // Guards calls_; held just for one append or copy.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The quotes keep a present value apart from a missing one: an empty string gives "" and the text
// none gives "none" in quotes, while an absent value gives the bare word.
inline std::string Optional(const std::optional<std::string>& v) { return v ? '"' + *v + '"' : "none"; }
// Three outcomes, so a journal line tells an explicit false from a value that was not passed.
inline std::string Optional(std::optional<bool> v) { return v ? (*v ? "true" : "false") : "none"; }

// A peer that answers what the test scripted: failures by method name, and
// the results below. Its private values are hidden as the real peer's are.
// Script it before the calls it answers.
class FakePeer final : public peer::Peer {
 public:
  // A method without an entry succeeds. Entries are not used up: a scripted failure repeats on
  // each call until the test removes it.
  std::map<std::string, Error> failures;  // method name -> failure
  // Poll answers this same event each time; it is not drained like a queue.
  peer::PeerEvent event;
  // Answered by Send even beside a scripted failure, so a test can check what a caller does with
  // both.
  peer::BufferObservation buffer;
  peer::SessionDescription offer;
  json::RawMessage stats;
  // Starts as a disabled reception without a description, so tests that do not care about phases
  // still get valid JSON.
  json::RawMessage reception{R"({"enabled":false,"description":null})"};
  // The answer of confirmHeartbeat, whatever confirmation it is given.
  bool heartbeat_matches = false;
  // The texts PrivateError passes on to be hidden in a failure.
  std::vector<std::string> private_values;
  CallJournal journal;

  std::pair<peer::PeerEvent, Error> Poll() override { return {event, Called("Poll")}; }
  std::pair<peer::BufferObservation, Error> Send(std::string_view text, std::string_view data,
                                                 bool binary) override {
    // Parts are joined with bars and empty ones stay visible: sending the text hi with no data as
    // non-binary notes "Send hi||text".
    return {buffer, Called("Send", std::string(text) + "|" + std::string(data) + "|" + (binary ? "binary" : "text"))};
  }
  Error Description(std::string_view type, std::string_view sdp, bool local) override {
    return Called("Description", std::string(type) + "|" + std::string(sdp) + "|" + (local ? "local" : "remote"));
  }
  std::pair<peer::SessionDescription, Error> Offer(const std::optional<peer::OfferOptions>& options) override {
    // Tells three cases apart: no options at all, options that ask for an ICE restart, and options
    // that do not.
    return {offer, Called("Offer", options ? (options->ICERestart ? "restart" : "options") : "none")};
  }
  std::pair<json::RawMessage, Error> Stats() override { return {stats, Called("Stats")}; }
  Error CreateChannel(std::string_view label) override { return Called("CreateChannel", std::string(label)); }
  Error Candidate(std::string_view candidate, const std::optional<std::string>& sdp_mid,
                  std::optional<uint16_t> sdp_mline_index,
                  const std::optional<std::string>& username_fragment) override {
    // An absent field must differ from a zero or empty one. Candidate c with mid 0, index 0 and no
    // fragment notes: Candidate c|"0"|0|none.
    return Called("Candidate", std::string(candidate) + "|" + Optional(sdp_mid) + "|" +
                                   (sdp_mline_index ? std::to_string(*sdp_mline_index) : "none") + "|" +
                                   Optional(username_fragment));
  }
  Error SetConfiguration(const std::vector<peer::P2PICEServer>& ice_servers, std::string_view request_id) override {
    // Each URL is followed by a comma and servers are not separated: one server with a and another
    // with b, under request r1, note "a,b,|r1". Nothing else of a server is noted.
    std::string urls;
    for (const peer::P2PICEServer& server : ice_servers) {
      for (const std::string& url : server.urls) urls += url + ",";
    }
    return Called("SetConfiguration", urls + "|" + std::string(request_id));
  }
  // With no result to carry it, a failure scripted for this method has no effect; the same holds
  // for the other void methods.
  void RevokeHints() override { Called("RevokeHints"); }
  bool confirmHeartbeat(const protocol::P2PPathConfirmation& confirmation, bool observe_only) override {
    // The Error from Called is dropped: the answer comes from heartbeat_matches alone, and the
    // call is just noted.
    Called("confirmHeartbeat", confirmation.connection_id + "|" + (observe_only ? "observe" : "confirm"));
    return heartbeat_matches;
  }
  Error ReceivePhaseSignal(std::string_view phase_signal, std::string_view phase_request_id) override {
    return Called("ReceivePhaseSignal", std::string(phase_signal) + "|" + std::string(phase_request_id));
  }
  json::RawMessage PhaseReception() override {
    Called("PhaseReception");
    return reception;
  }
  Error PreparePhase(const protocol::P2PICEPhaseDescription& description, std::string_view phase_request_id,
                     std::optional<bool> peer_support) override {
    return Called("PreparePhase",
                  description.mode + "|" + std::string(phase_request_id) + "|" + Optional(peer_support));
  }
  Error PhaseOfferSent(std::string_view phase_request_id, std::string_view phase_sdp,
                       const std::optional<protocol::P2PICEPhaseDescription>& written_phase) override {
    // The last part is the mode of the written phase, or none when the caller passed no phase.
    return Called("PhaseOfferSent", std::string(phase_request_id) + "|" + std::string(phase_sdp) + "|" +
                                        (written_phase ? written_phase->mode : "none"));
  }
  Error PhaseSignalSent(std::string_view phase_request_id, std::string_view phase_signal) override {
    return Called("PhaseSignalSent", std::string(phase_request_id) + "|" + std::string(phase_signal));
  }
  void RetirePhase(std::string_view phase_request_id) override {
    Called("RetirePhase", std::string(phase_request_id));
  }
  void NoteHandshakeFailure(std::string_view connection_id) override {
    Called("NoteHandshakeFailure", std::string(connection_id));
  }
  void NoteHeartbeatFailure(std::string_view connection_id) override {
    Called("NoteHeartbeatFailure", std::string(connection_id));
  }
  // Neither noted nor scriptable: it runs the real hiding code over private_values, so tests see
  // the error text a caller would get.
  Error PrivateError(const Error& failure) override {
    return desktopclient::NewPrivateValueError(failure, "", private_values, /*network=*/true);
  }

 private:
  // The shared path of the scripted methods. The call is noted before the failure is looked up, so
  // failed calls appear in the journal too. The space is added only with arguments: CreateChannel
  // with an empty label notes just its name.
  Error Called(const std::string& method, const std::string& arguments = {}) {
    journal.Note(arguments.empty() ? method : method + " " + arguments);
    auto it = failures.find(method);
    return it == failures.end() ? Error() : it->second;
  }
};

// A peer owner holding the peers the test put in. The owner operations
// answer what the test scripted; RemoveObserved and Get follow the table.
class FakePeerOwner final : public peer::PeerOwner {
 public:
  // The transparent comparison allows a lookup by string_view without building a string. Take mu
  // to change the map while calls may be running.
  std::map<std::string, std::shared_ptr<FakePeer>, std::less<>> peers;  // guarded by mu
  // A known peer without an entry here is removed with a default observation.
  std::map<std::string, peer::PeerObservation, std::less<>> observations;  // answered by RemoveObserved
  Error close_failure;  // answered by RemoveObserved of a known peer
  std::pair<peer::TURNProbeStatus, Error> probe;
  // Create answers this id but puts no peer in the table; a test that goes on to use the id must
  // add a peer under it.
  Result<std::string> created = std::string("1");
  Result<int> family = 6;
  CallJournal journal;
  // Guards the peer table in Close, RemoveObserved and Get. The journal has its own lock, so the
  // other operations do not take this one.
  std::mutex mu;

  // Empties the table, after which Get fails for each id. It is not noted and cannot be scripted
  // to fail.
  Error Close() override {
    std::lock_guard<std::mutex> lock(mu);
    peers.clear();
    return {};
  }
  std::vector<peer::PeerRuntimeObservation> RuntimeObservations() override { return {}; }
  std::pair<peer::TURNProbeStatus, Error> SyncTURNProbe(std::string_view account_id,
                                                        const std::vector<protocol::P2PTurnNodeAddresses>& nodes,
                                                        bool online, bool network_changed,
                                                        bool relay_failed) override {
    // The node list is noted by its size alone, and the last two flags appear only when set:
    // account a with two nodes, online and changed, notes "SyncTURNProbe a|2|online|changed".
    journal.Note("SyncTURNProbe " + std::string(account_id) + "|" + std::to_string(nodes.size()) + "|" +
                 (online ? "online" : "offline") + (network_changed ? "|changed" : "") +
                 (relay_failed ? "|relay_failed" : ""));
    return probe;
  }
  Error ForgetTURNProbe(std::string_view account_id) override {
    journal.Note("ForgetTURNProbe " + std::string(account_id));
    return {};
  }
  Result<std::string> Create(const peer::PeerConfig& config) override {
    journal.Note("Create " + config.connection_id);
    return created;
  }
  Result<int> StartupFamily(const peer::PeerConfig& config) override {
    journal.Note("StartupFamily " + config.connection_id);
    return family;
  }
  void ForgetSuccessfulPath(const peer::PeerConfig& config) override {
    journal.Note("ForgetSuccessfulPath " + config.preference_scope.account_id);
  }
  std::pair<peer::PeerObservation, Error> RemoveObserved(std::string_view peer_id) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = peers.find(peer_id);
    // An unknown id is no error: it gives an empty observation and no failure, even when
    // close_failure is set.
    if (it == peers.end()) return {{}, {}};
    // Erased before the answer is made, so a peer whose close reports a failure is gone all the
    // same and a second removal finds nothing.
    peers.erase(it);
    auto observation = observations.find(peer_id);
    return {observation == observations.end() ? peer::PeerObservation{} : observation->second, close_failure};
  }
  Result<std::shared_ptr<peer::Peer>> Get(std::string_view peer_id) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = peers.find(peer_id);
    if (it == peers.end()) return Fail(NewError("native peer is closed or belongs to another document"));
    // Shares ownership, so a peer handed out here stays usable after it is removed from the table.
    return std::shared_ptr<peer::Peer>(it->second);
  }
};

// An update manager that publishes the status the test set and answers the
// scripted failures by method name. It keeps the deadline each action got.
class FakeUpdateManager final : public selfupdate::Manager {
 public:
  // The actions do not change it; a test that wants progress sets the next status itself.
  selfupdate::Status status;  // published, and answered by the actions
  std::map<std::string, Error> failures;
  selfupdate::RecoveryNotice notice;
  // The latest call overwrites the earlier one. A missing key means the method was not called, an
  // empty value that its context had no deadline.
  std::map<std::string, std::optional<Context::Clock::time_point>> deadlines;  // method -> deadline it got
  CallJournal journal;

  selfupdate::Status PublishedStatus() override { return status; }
  std::pair<selfupdate::Status, Error> Check(const Context& ctx) override { return {status, Action("Check", ctx)}; }
  std::pair<selfupdate::Status, Error> Preload(const Context& ctx) override {
    return {status, Action("Preload", ctx)};
  }
  std::pair<selfupdate::Status, Error> Install(const Context& ctx) override {
    return {status, Action("Install", ctx)};
  }
  Error Ready(std::string_view tag, std::string_view commit, std::string_view build_time) override {
    return Called("Ready " + std::string(tag) + "|" + std::string(commit) + "|" + std::string(build_time), "Ready");
  }
  selfupdate::RecoveryNotice TakeRecoveryNotice() override {
    Called("TakeRecoveryNotice", "TakeRecoveryNotice");
    // Hands the notice over once: a second call gets an empty one.
    return std::exchange(notice, {});
  }
  void CancelWork() override { Called("CancelWork", "CancelWork"); }
  Error Shutdown() override { return Called("Shutdown", "Shutdown"); }
  Error ArmApplyOnQuit(const Context& ctx) override { return Action("ArmApplyOnQuit", ctx); }
  Error ExitReceipt(bool success, std::string_view error_summary) override {
    // The journal line carries the arguments while the failure is looked up by the bare method
    // name, so one scripted entry serves whatever arguments come.
    return Called(std::string("ExitReceipt ") + (success ? "success" : "failure") + "|" + std::string(error_summary),
                  "ExitReceipt");
  }
  Error StartupFailed(std::string_view error_summary) override {
    return Called("StartupFailed " + std::string(error_summary), "StartupFailed");
  }

 private:
  // For the methods that take a context: keeps its deadline, then notes the call and answers as
  // Called does.
  Error Action(const std::string& method, const Context& ctx) {
    deadlines[method] = ctx.Deadline();
    return Called(method, method);
  }
  // Takes the journal text and the failure key apart, since the text may hold arguments.
  Error Called(const std::string& call, const std::string& method) {
    journal.Note(call);
    auto it = failures.find(method);
    return it == failures.end() ? Error() : it->second;
  }
};

// A service-bootstrap manager that answers the status the test set and
// counts its cancels.
class FakeBootstrapManager final : public servicebootstrap::Manager {
 public:
  // In the initializer the inner name is the parameter, so the argument is moved into the member
  // of the same name.
  explicit FakeBootstrapManager(servicebootstrap::Policy policy) : policy(std::move(policy)) {}

  // Constant, so a test reads just what the manager was constructed with.
  const servicebootstrap::Policy policy;  // as the router resolved it
  servicebootstrap::Status status = servicebootstrap::IdleStatus();
  CallJournal journal;

  servicebootstrap::Status CurrentStatus() override { return status; }
  // The context is ignored and no work starts: the answer is the scripted status, and the journal
  // shows whether a retry was asked for.
  servicebootstrap::Status Start(const Context& /*ctx*/, bool retry) override {
    journal.Note(retry ? "Start retry" : "Start");
    return status;
  }
  servicebootstrap::Status Dismiss() override {
    journal.Note("Dismiss");
    return status;
  }
  // Leaves status as it is; a test counts the notes to learn how often it was cancelled.
  void Cancel() override { journal.Note("Cancel"); }
};

}  // namespace brindlex::bridge::testing
