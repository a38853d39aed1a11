// The address-family phase control: its state machine against a bound agent,
// notification through the candidate notifier, remote inputs, and the
// classification of preparation errors.
#include "core/ice/phase_control.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/taskloop.h"
#include "core/ice/testing/phase_net.h"
#include "core/net/errors.h"

namespace brindlex::ice {
namespace {

// Drives a phase control through its public and agent-side calls and checks each answer against an
// agent on a phased test network. The fixture hands the control to the network first, then builds
// the agent, which binds to it; states reach the fixture's record on another thread. So tests
// drain the notifier before they read the record, and read the agent's candidate tables only from
// its loop. Tests of error classification use bare controls with no agent and no callback. Waits
// on asynchronous admission are bounded polls, so a failure ends in an expectation instead of a
// hang.
std::shared_ptr<Candidate> PhaseHost(const std::string& ip, int port) {
  CandidateHostConfig config;
  config.Network = "udp";
  config.Address = ip;
  config.Port = port;
  config.Component = 1;
  return *NewCandidateHost(config);
}

// An agent on a phased network whose control records every state delivered.
struct Bound {
  std::shared_ptr<testing::PhasedNet> net = std::make_shared<testing::PhasedNet>();
  std::shared_ptr<PhaseControl> control;
  std::shared_ptr<Agent> agent;
  // What the control delivered. A delivery may still be under way on the
  // control's thread when this fixture goes, so the record outlives it.
  struct Record {
    // Guards delivered: the callback appends on the notifier's thread while the test thread reads.
    std::mutex mu;
    std::vector<PhaseState> delivered;
  };
  const std::shared_ptr<Record> record = std::make_shared<Record>();

  explicit Bound(bool single_family = false) {
    // The lambda copies the shared_ptr and does not capture this, so a late call reaches the
    // record even when the fixture is already destroyed.
    control = NewPhaseControl(single_family, [record = record](const PhaseState& s) {
      std::lock_guard lock(record->mu);
      record->delivered.push_back(s);
    });
    // Has to precede newAgentFromConfig: the agent takes its control from the network while it is
    // built, and the tests call Stage right after the fixture is constructed without getting
    // ErrPhaseNotReady.
    net->Provide(control);
    AgentConfig config;
    config.Net = net;
    config.IncludeLoopback = true;
    config.MulticastDNSMode = MulticastDNSMode::kDisabled;
    config.CandidateTypes = {CandidateType::kHost};
    agent = *newAgentFromConfig(&config, {});
  }
  // Closes the agent in the destructor body, while the network and the control are still alive;
  // members are destroyed only afterwards.
  ~Bound() { agent->Close(); }

  // Callers capture locals by reference and read them right after the call, so this relies on run
  // returning only once op is done. A failed ASSERT leaves only this helper; the calling test goes
  // on.
  void Run(const std::function<void()>& op) { ASSERT_TRUE(agent->run(Context::Background(), op).ok()); }
  // Waits until everything queued on the candidate notifier was delivered.
  void Drain() {
    // The barrier captures this local by reference, so Drain has to stay blocked until the barrier
    // has run. Calling Drain from a notifier callback would wait for itself.
    std::promise<void> done;
    agent->candidateNotifier->EnqueueCandidateBarrier([&] { done.set_value(); });
    done.get_future().wait();
  }
  // Returns a copy taken under the lock, so a test can index the states while further deliveries
  // arrive.
  std::vector<PhaseState> Delivered() {
    std::lock_guard lock(record->mu);
    return record->delivered;
  }

  // A family-4 pair in the given state, with an optional pending request.
  void Pair(CandidatePairState state, bool pending_request) {
    // Port 0 lets the system pick a free port; the candidate below is then built with the port
    // really bound, so repeated fixtures do not collide.
    auto sock = net->ListenUDP("udp4", net::Addr::UDP(net::IPAddr::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(sock.has_value());
    auto local = PhaseHost("127.0.0.1", (*sock)->LocalAddr().port);
    ASSERT_TRUE(agent->addCandidate(Context::Background(), local, *sock).ok());
    Run([&] {
      auto remote = PhaseHost("127.0.0.1", 9);
      agent->addRemoteCandidate(remote);
      // Adding the remote candidate may already have formed the pair with the local one. addPair
      // runs only when the lookup finds nothing, so the pair is not entered twice.
      auto pair = agent->findPair(*local, *remote);
      if (!pair) pair = agent->addPair(local, remote);
      pair->state = state;
      if (pending_request) {
        bindingRequest r;
        r.timestamp = std::chrono::steady_clock::now();
        // Ties the request to the family-4 candidate. With it outstanding, the family must not
        // count as exhausted, although its only pair has failed.
        r.local = local;
        agent->pendingBindingRequests.push_back(r);
      }
      // The selection takes effect only while family 4 is released: after stage4 alone, the switch
      // to 6 is still expected to pass, and after stage4 and release it is refused.
      if (state == CandidatePairState::kSucceeded) agent->setSelectedPair(pair);
    });
  }
};

// Every row starts from a fresh control bound to a fresh agent (or left
// unbound) and applies its steps; the last step's error is the row's answer.
TEST(PhaseControlTest, TransitionsAndRefusals) {
  struct Row {
    const char* name;
    bool single_family;
    bool bind;
    // Each name is matched by one of the ifs in the loop below. A name that matches none does
    // nothing and counts as success, so a new step needs its own if.
    std::vector<std::string> steps;
    // An empty error means that the last step must succeed.
    Error want;
    // Checked after refusals too, because a refused Stage must leave the family alone: stage6 then
    // stage4 fails and still expects 6.
    int want_family;
  };
  const Error none;
  // The exhaustion rows vary one working case. After stage4, done4 and failed4, the family is done
  // with no pending check, no valid pair and no preparation error, so stage6x moves to 6. Adding a
  // pending request, leaving out done4 or noting an error breaks one condition each, and the
  // family stays 4.
  const std::vector<Row> rows = {
      {"family 5 fails before anything else", false, false, {"stage5"}, ErrPhaseBadFamily(), 0},
      {"stage before binding", false, false, {"stage4"}, ErrPhaseNotReady(), 0},
      {"snapshot before binding", false, false, {"snapshot"}, ErrPhaseNotReady(), 0},
      {"families before binding", false, false, {"families"}, ErrPhaseNotReady(), 0},
      {"release before any stage", false, true, {"release"}, ErrPhaseClosed(), 0},
      {"first stage", false, true, {"stage4"}, none, 4},
      {"same family again keeps the release", false, true, {"stage4", "release", "stage4", "released?"}, none, 4},
      {"switch 4 to 6", false, true, {"stage4", "release", "stage6", "unreleased?"}, none, 6},
      {"6 to 4", false, true, {"stage6", "stage4"}, ErrPhaseClosed(), 6},
      {"second family when single", true, true, {"stage4", "stage6"}, ErrPhaseClosed(), 4},
      {"stage after seal", false, true, {"stage4", "seal", "stage6"}, ErrPhaseClosed(), 4},
      {"stage after cancel", false, true, {"stage4", "cancel", "stage6"}, ErrPhaseClosed(), 4},
      {"stage after finish", false, true, {"finish", "stage4"}, ErrPhaseClosed(), 0},
      {"release after finish", false, true, {"stage4", "finish", "release"}, ErrPhaseClosed(), 4},
      {"switch with a selected pair", false, true, {"stage4", "release", "selected4", "stage6"}, ErrPhaseNotExhausted(), 4},
      {"a pair of an unreleased family is never selected", false, true, {"stage4", "selected4", "stage6"}, none, 6},
      {"exhaustion demanded with nothing staged", false, true, {"stage6x"}, ErrPhaseNotExhausted(), 0},
      {"exhaustion with a request pending", false, true, {"stage4", "done4", "failed4+request", "stage6x"},
       ErrPhaseNotExhausted(), 4},
      {"exhaustion before the family is done", false, true, {"stage4", "failed4", "stage6x"},
       ErrPhaseNotExhausted(), 4},
      {"exhaustion with a preparation error", false, true, {"stage4", "done4", "failed4", "preperror", "stage6x"},
       ErrPhaseNotExhausted(), 4},
      {"exhausted: all checks failed", false, true, {"stage4", "done4", "failed4", "stage6x"}, none, 6},
      {"old control after a restart: stage", false, true, {"stage4", "replace", "stage6"}, ErrPhaseClosed(), 4},
      {"old control after a restart: snapshot", false, true, {"replace", "snapshot"}, ErrPhaseClosed(), 0},
      {"old control after a restart: families", false, true, {"replace", "families"}, ErrPhaseClosed(), 0},
      {"old control after a restart: release", false, true, {"stage4", "replace", "release"}, none, 4},
      {"same control at the next restart stays usable", false, true, {"stage4", "restart", "stage6"}, none, 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bound b(row.single_family);
    std::shared_ptr<PhaseControl> control = b.control;
    // The fixture has already bound its own control, so an unbound row needs a fresh one that no
    // agent has seen.
    if (!row.bind) {
      b.net->Provide(nullptr);
      control = NewPhaseControl(row.single_family, nullptr);
    }
    Error got;
    for (const std::string& step : row.steps) {
      // Cleared for each step, so a step without a result counts as success and an earlier error
      // cannot become the row's answer.
      got = Error();
      if (step == "stage4") got = control->Stage(4, false);
      if (step == "stage5") got = control->Stage(5, false);
      if (step == "stage6") got = control->Stage(6, false);
      if (step == "stage6x") got = control->Stage(6, true);
      if (step == "release") got = control->Release();
      if (step == "seal") control->Seal();
      if (step == "cancel") control->Cancel();
      if (step == "finish") control->finishLoop(Context::Background());
      if (step == "snapshot") {
        auto r = control->Snapshot();
        got = r ? Error() : r.error();
      }
      if (step == "families") {
        auto r = control->AvailableFamilies();
        got = r ? Error() : r.error();
      }
      if (step == "released?") {
        EXPECT_TRUE(control->Work().Released);
      }
      if (step == "unreleased?") {
        EXPECT_FALSE(control->Work().Released);
      }
      if (step == "selected4") b.Pair(CandidatePairState::kSucceeded, false);
      if (step == "failed4") b.Pair(CandidatePairState::kFailed, false);
      if (step == "failed4+request") b.Pair(CandidatePairState::kFailed, true);
      // The family's context is never cancelled between start and finish, so finishFamily records
      // the run as done, which the exhaustion check requires.
      if (step == "done4") control->finishFamily(4, control->startFamily(Context::Background(), 4));
      if (step == "preperror") control->NotePreparationError(NewError("allocation refused"));
      if (step == "replace") {
        // The agent asks the network for its control again at a restart. Providing another one
        // first makes the old control stale, whereas the plain restart step gets the same control
        // back.
        b.net->Provide(NewPhaseControl(false, nullptr));
        ASSERT_TRUE(b.agent->Restart("", "").ok());
      }
      if (step == "restart") ASSERT_TRUE(b.agent->Restart("", "").ok());
      // Compares addresses, not text, so only the final element may fail even if an earlier step
      // has the same name. This needs the loop variable to be a reference.
      if (!got.ok() && &step != &row.steps.back()) ADD_FAILURE() << step << ": " << got.text();
    }
    EXPECT_TRUE(row.want ? Is(got, row.want) : got.ok()) << got.text();
    EXPECT_EQ(control->Family(), row.want_family);
  }
}

TEST(PhaseControlTest, RestartCancelsAReplacedControlAndKeepsAReturnedOne) {
  Bound b;
  ASSERT_TRUE(b.control->Activate(4).ok());
  b.control->NoteNetworkWork(4);
  const uint64_t first = b.control->Generation();
  ASSERT_TRUE(b.agent->Restart("", "").ok());
  PhaseWork kept = b.control->Work();
  // A control that the network returns again is rebound to the next generation; its release and
  // its work counters carry over instead of starting afresh.
  EXPECT_EQ(kept.Generation, first + 1);
  EXPECT_FALSE(kept.Cancelled);
  EXPECT_TRUE(kept.Released);
  EXPECT_EQ(kept.NetworkWork4, 1u);

  // With no control on offer, the next restart cancels the one in use and leaves the agent without
  // any.
  b.net->Provide(nullptr);
  ASSERT_TRUE(b.agent->Restart("", "").ok());
  EXPECT_TRUE(b.control->Work().Cancelled);
  EXPECT_EQ(b.agent->getPhaseControl(), nullptr);
}

TEST(PhaseControlTest, NotifyDeliversEachChangedStateOnce) {
  Bound b;
  // Nothing has been reported yet, so even the initial state is delivered; the second call finds
  // it unchanged and adds nothing.
  b.control->notify();
  b.control->notify();
  b.Drain();
  ASSERT_EQ(b.Delivered().size(), 1u);

  b.control->NoteNetworkWork(6);
  b.control->NoteNetworkWork(5);  // no such family: nothing counted
  b.control->notify();
  b.control->notify();
  b.Drain();
  auto states = b.Delivered();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].NetworkWork6, 1u);
  EXPECT_EQ(states[1].NetworkWork4, 0u);

  // Stage does not notify; Seal does, with the new state.
  ASSERT_TRUE(b.control->Stage(4, false).ok());
  // Without this drain, a delivery wrongly caused by Stage could still be queued, and the count of
  // 2 would prove nothing.
  b.Drain();
  EXPECT_EQ(b.Delivered().size(), 2u);
  b.control->Seal();
  b.Drain();
  states = b.Delivered();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_TRUE(states[2].Sealed);
  EXPECT_EQ(states[2].Family, 4);
}

TEST(PhaseControlTest, InputsCountOnceAndAreRefusedAfterCancel) {
  Bound b;
  auto [finish_a, ok_a] = b.control->beginInput();
  auto [finish_b, ok_b] = b.control->beginInput();
  ASSERT_TRUE(ok_a && ok_b);
  EXPECT_EQ(b.control->Work().PendingInputs, 2);
  finish_a();
  // The repeated call must have no effect: the count goes from 2 to 1 and stays there, leaving the
  // input of finish_b open.
  finish_a();
  EXPECT_EQ(b.control->Work().PendingInputs, 1);
  b.Drain();
  ASSERT_FALSE(b.Delivered().empty());
  EXPECT_EQ(b.Delivered().back().PendingInputs, 1);

  b.control->Cancel();
  auto [finish_c, ok_c] = b.control->beginInput();
  EXPECT_FALSE(ok_c);
  // Cancelling does not drop inputs that were already counted. One is still open here and the
  // gathering loop has not ended; finish_b and finishLoop settle both.
  EXPECT_FALSE(b.control->WorkFinished());
  finish_b();
  b.control->finishLoop(Context::Background());
  EXPECT_TRUE(b.control->WorkFinished());
}

TEST(PhaseControlTest, AwaitReadyWaitsForReleaseAndReadiness) {
  Bound b;
  // The launch policy forces a separate thread. A deferred task would not start until get(), and
  // wait_for would report deferred instead of a time-out.
  auto waiting = std::async(std::launch::async,
                            [&] { return b.control->awaitReady(Context::Background(), NetworkType::kUDP4); });
  ASSERT_TRUE(b.control->Activate(4).ok());
  // Release alone is not enough: the waiter must still be blocked here, and only markReady lets it
  // go.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  b.control->startFamily(Context::Background(), 4);
  b.control->markReady();
  EXPECT_TRUE(waiting.get().ok());
  EXPECT_TRUE(b.control->awaitReady(Context::Background(), NetworkType::kUnspecified).ok());
  // A type of the other family is refused at once instead of waiting for a later switch.
  EXPECT_TRUE(Is(b.control->awaitReady(Context::Background(), NetworkType::kUDP6), ErrPhaseClosed()));
  auto [ctx, family, ok] = b.control->PhaseContext();
  EXPECT_TRUE(ok);
  EXPECT_EQ(family, 4);
  EXPECT_EQ(phaseFamilyFrom(ctx), 4);
  EXPECT_TRUE(b.control->Allows(NetworkType::kTCP4));
  EXPECT_FALSE(b.control->Allows(NetworkType::kUDP6));

  // Family 6 is staged but never released in this test, so the wait below would not end without a
  // deadline.
  auto [short_ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  ASSERT_TRUE(b.control->Stage(6, false).ok());  // back to staged: not ready
  EXPECT_TRUE(Is(b.control->awaitReady(short_ctx, NetworkType::kUDP6), ErrTimeout()));
  cancel(Error());
  b.control->Cancel();
  EXPECT_TRUE(Is(b.control->awaitReady(Context::Background(), NetworkType::kUDP6), ErrPhaseClosed()));
  EXPECT_FALSE(b.control->Allows(NetworkType::kUDP6));
}

// A signalled remote candidate stays an input of the control until the phase
// admits it: before the release nothing enters the table and the inputs are
// pending (so no decision may take the remote side as handled); at the
// release the family's candidate is admitted and the other family's dropped.
TEST(PhaseControlTest, RemoteCandidatesWaitForTheirFamilyAsInputs) {
  Bound b;
  auto remote_types = [&] {
    std::vector<NetworkType> types;
    b.Run([&] {
      for (const auto& [type, list] : b.agent->remoteCandidates) {
        // Types with an empty list are skipped, so only types that really hold a candidate are
        // reported.
        if (!list.empty()) types.push_back(type);
      }
    });
    return types;
  };
  // Both calls succeed before any family is staged: acceptance only makes the candidate a pending
  // input, and admission is decided later.
  ASSERT_TRUE(b.agent->AddRemoteCandidate(PhaseHost("127.0.0.1", 9)).ok());
  ASSERT_TRUE(b.agent->AddRemoteCandidate(PhaseHost("::1", 9)).ok());
  EXPECT_EQ(b.control->Work().PendingInputs, 2);
  EXPECT_TRUE(remote_types().empty());

  ASSERT_TRUE(b.control->Activate(4).ok());
  b.control->startFamily(Context::Background(), 4);
  b.control->markReady();
  // Admission happens on other threads, so this polls for at most about 5 seconds (1000 times 5
  // ms) and stops once no input is left.
  for (int i = 0; i < 1000 && b.control->Work().PendingInputs != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The dropped ::1 candidate must finish its input as well; otherwise the count would stay at 1.
  EXPECT_EQ(b.control->Work().PendingInputs, 0);
  EXPECT_EQ(remote_types(), std::vector<NetworkType>{NetworkType::kUDP4});

  b.control->Cancel();
  EXPECT_EQ(b.agent->AddRemoteCandidate(PhaseHost("127.0.0.1", 10)), ErrPhaseClosed());
  EXPECT_EQ(b.control->Work().PendingInputs, 0);
}

// The per-generation cap on remote candidates holds on the phased path too:
// with the phase released, 256 candidates enter the table and the 257th is
// refused and is no input.
TEST(PhaseControlTest, TwoHundredFiftySixRemoteCandidatesEnterTheNextIsRefused) {
  Bound b;
  ASSERT_TRUE(b.control->Activate(4).ok());
  b.control->startFamily(Context::Background(), 4);
  b.control->markReady();
  auto admitted = [&] {
    size_t n = 0;
    b.Run([&] { n = b.agent->remoteCandidates[NetworkType::kUDP4].size(); });
    return n;
  };
  for (int i = 0; i < 256; ++i) {
    // Ports 1000 to 1255 keep the candidates distinct, and 2000 below is new as well, so the
    // refusal cannot come from a duplicate.
    ASSERT_TRUE(b.agent->AddRemoteCandidate(PhaseHost("127.0.0.1", 1000 + i)).ok()) << i;
    // One at a time through the intake, so that only the count can refuse.
    for (int wait = 0; wait < 1000 && b.control->Work().PendingInputs != 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(admitted(), 256u);
  EXPECT_EQ(b.agent->AddRemoteCandidate(PhaseHost("127.0.0.1", 2000)).text(),
            "remote candidate refused: more than 256 in one ICE generation");
  for (int wait = 0; wait < 1000 && b.control->Work().PendingInputs != 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(b.control->Work().PendingInputs, 0);
  EXPECT_EQ(admitted(), 256u);
  b.control->Cancel();
}

TEST(PhaseControlTest, AvailableFamiliesAskTheNetworkAboutEachAddress) {
  Bound b;
  auto both = b.control->AvailableFamilies();
  ASSERT_TRUE(both.has_value()) << both.error().text();
  EXPECT_TRUE(both->first);  // 127.0.0.1 at least
  // Unmap makes the filter also catch IPv4 addresses written in IPv6-mapped form, such as
  // ::ffff:127.0.0.1.
  b.net->RefuseAddresses([](const net::IPAddr& ip) { return ip.Unmap().Is4(); });
  auto refused = b.control->AvailableFamilies();
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->first);
}

// Which preparation errors still allow a retry after a time-out.
TEST(PhaseControlTest, PreparationErrorClassification) {
  const Error dns = MakeError<net::DNSError>("turn.test", "", true, net::ErrNoSuchHost());
  const Error refused = net::OpFailure("dial", "tcp", "127.0.0.1:3478", ErrnoFailure("connect", ECONNREFUSED));
  // Built by the same helper as the refused connection, but the errno decides: ECONNREFUSED leaves
  // the retry open, while EACCES is a permission failure and blocks it.
  const Error denied = net::OpFailure("listen", "udp", "0.0.0.0:0", ErrnoFailure("bind", EACCES));
  // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
  const Error unknown_authority = Wrap("authenticate TURN TLS service",
                                       MakeError<net::CertificateError>("certificate signed by unknown authority", 20));
  const Error turn = MakeError<net::TURNErrorResponse>("allocate: 401 Unauthorized", 401, "Unauthorized");
  struct Row {
    const char* name;
    Error err;
    bool network_flag;
    bool blocks;
  };
  // The rows also fix precedence. Joined with a time-out, a permission error still blocks. The
  // network flag turns an otherwise unknown error into a retryable one, but does not override a
  // TURN error response or a certificate failure.
  const std::vector<Row> rows = {
      {"DNS failure", Wrap("resolve TURN server", dns), false, false},
      {"refused connection", refused, false, false},
      {"bare time-out", Wrap("allocate", ErrTimeout()), false, false},
      {"socket deadline", net::ErrDeadline(), false, false},
      {"no address in the phase family", Wrap("listen", ErrPhaseNoAddress()), false, false},
      {"time-out joined with a DNS failure", Join({ErrTimeout(), dns}), false, false},
      {"unknown-authority certificate", unknown_authority, false, true},
      {"time-out joined with permission denied", Join({ErrTimeout(), ErrPermission()}), false, true},
      {"socket refused with EACCES", denied, false, true},
      {"TURN error response", turn, false, true},
      {"anything else", NewError("unexpected reply"), false, true},
      {"anything else from an unanswered allocation", NewError("all retransmissions failed"), true, false},
      {"TURN error response from an unanswered allocation", turn, true, true},
      {"certificate failure with the network flag", unknown_authority, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The control keeps the error and the blocked mark, so each row needs a new one.
    auto control = NewPhaseControl(false, nullptr);
    control->notePreparationError(row.err, row.network_flag);
    EXPECT_EQ(control->TimeoutRetryBlocked(), row.blocks);
    // The error is kept whether or not it blocks the retry.
    EXPECT_TRUE(Is(control->PreparationError(), row.err));
  }
  EXPECT_FALSE(networkPreparationFailure(Error()));
  EXPECT_TRUE(certificatePreparationFailure(unknown_authority));
  EXPECT_FALSE(certificatePreparationFailure(dns));
}

TEST(PhaseControlTest, IgnoredPreparationErrors) {
  auto control = NewPhaseControl(false, nullptr);
  // Both errors are wrapped, so they must be recognised through the wrapping. They tell of a
  // stopped run, not a failed preparation, and are not recorded.
  control->NotePreparationError(Wrap("gather", ErrCancelled()));
  control->NotePreparationError(Wrap("gather", ErrPhaseClosed()));
  EXPECT_FALSE(control->PreparationError());
  // The agent's own closed error counts before the control is cancelled...
  control->NotePreparationError(taskloop::ErrClosed());
  EXPECT_TRUE(control->TimeoutRetryBlocked());
  // ...and is ignored after.
  auto cancelled = NewPhaseControl(false, nullptr);
  cancelled->Cancel();
  cancelled->NotePreparationError(taskloop::ErrClosed());
  EXPECT_FALSE(cancelled->PreparationError());
  EXPECT_FALSE(cancelled->TimeoutRetryBlocked());
}

}  // namespace
}  // namespace brindlex::ice
