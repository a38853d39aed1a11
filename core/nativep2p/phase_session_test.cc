// The address-family phase session against real agents in network
// namespaces: agreement and activation, local candidate records with
// deferred write confirmation, received records, the IPv6 switch on both
// roles (the answering side is a second session), and the decision step.
#include "core/nativep2p/phase_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/transport.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/testing/preparation_fixture.h"
#include "core/net/std_net.h"
#include "tests/netns/netns.h"
#include "tests/netns/suite_topology.h"

namespace brindlex::nativep2p {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace netns = brindlex::testing::netns;

// Remote candidates for the received records. The two IPv4 lines differ in foundation and port, so
// the order in which they were applied can be read from the result. The .local line names no
// address and therefore fits the family in force; it also serves as a local candidate.
constexpr const char* kHost4 = "candidate:1 1 udp 2130706431 10.77.2.2 5000 typ host";
constexpr const char* kHost4b = "candidate:2 1 udp 2130706431 10.77.2.2 5001 typ host";
constexpr const char* kHost6 = "candidate:3 1 udp 2130706431 fd77:2::2 5000 typ host";
constexpr const char* kMDNS = "candidate:4 1 udp 2130706431 0d7e5b0c-1d2f-4a6e-9a3c-3c2d1e0f4a5b.local 5000 typ host";

// The sequence is passed as text, not as a number, so a test can send an unusual spelling such as
// "001".
std::string CandidateMessage(int family, std::string seq, std::string line) {
  protocol::P2PICEPhaseSignal s;
  s.phase = {1, "candidate", family, std::move(seq), "", "", ""};
  s.candidate = std::move(line);
  return phaseMessageText(s);
}

// Builds the records that carry no candidate. Switch records pass family 0, and arguments that an
// operation does not use are left empty.
std::string RecordMessage(std::string op, int family, std::string last, std::string reason, std::string result) {
  protocol::P2PICEPhaseSignal s;
  s.phase = {1, std::move(op), family, "", std::move(last), std::move(reason), std::move(result)};
  return phaseMessageText(s);
}

// Waits until pred holds (at most 10 s).
bool Eventually(const std::function<bool()>& pred) {
  // 2000 rounds of 5 ms make the 10 s. The check after the loop covers a change during the last
  // sleep.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return pred();
}

// Keeps the order of the evidence as short strings: the kind, and after a colon the reason if
// there is one, as in "switch6_applied:exhausted". Family, result and description are dropped. It
// has its own lock because records come from the test's thread as well as from the wire's.
class Capture : public ICEPhaseCapture {
 public:
  void bind(const std::shared_ptr<ice::PhaseControl>&) override {}
  void record(std::string_view kind, const PhaseFact& fact) override {
    std::lock_guard lock(mu_);
    kinds_.emplace_back(std::string(kind) + (fact.Reason.empty() ? "" : ":" + fact.Reason));
  }
  std::vector<std::string> Kinds() {
    std::lock_guard lock(mu_);
    return kinds_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> kinds_;
};

// One peer's side in one namespace: its network, phase session and agent.
struct Side {
  const netns::Topology* topo = nullptr;
  std::string role;
  std::shared_ptr<Network> network;
  std::shared_ptr<PhaseSession> session;
  std::shared_ptr<ice::Agent> agent;
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  std::function<void(const std::string&)> forward;  // the wire, when wired

  // Guards the three lists below and forward, which the wire replaces while the session may be
  // sending.
  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<std::string> applied;
  std::vector<std::string> failures;

  // Sockets and interface lists belong to a namespace, so whatever opens them has to run in here.
  // A failed assertion returns from this function alone and does not stop the test that called it.
  void In(const std::function<void()>& fn) const { ASSERT_TRUE(topo->RunIn(role, fn).ok()); }

  // Builds the side in a fixed order: the network, then the session, whose start hands the phase
  // control to that network, and last the agent on top of it. Made earlier, the agent would begin
  // on a network without a phase control. Writes are deferred by default, so a record counts as
  // written when the test or the wire confirms it.
  void Make(const std::string& mode, bool initiator, bool deferred = true, bool renewal = false) {
    In([&] {
      network = newNetwork(Context::Background(), {}, std::make_shared<net::StdNet>(), {}, {});
      PhaseCallbacks callbacks;
      callbacks.Capture = capture;
      callbacks.DeferredWrites = deferred;
      callbacks.Send = [this](const std::string& message) {
        std::function<void(const std::string&)> to;
        {
          std::lock_guard lock(mu);
          sent.push_back(message);
          // forward is copied under the lock and called after it is released, so the side's lock
          // is not held while the wire takes its queue lock. The message is listed in sent whether
          // or not a wire is connected.
          to = forward;
        }
        if (to) to(message);
        return Error();
      };
      callbacks.Apply = [this](const CandidateInit& init) {
        {
          std::lock_guard lock(mu);
          // Listed before parsing, so applied shows what the session handed over, even when the
          // agent then refuses it.
          applied.push_back(init.candidate);
        }
        auto c = ice::UnmarshalCandidate(init.candidate);
        if (!c) return c.error();
        // The session exists before the agent, so a missing agent counts as success here.
        return agent ? agent->AddRemoteCandidate(*c) : Error();
      };
      callbacks.Failure = [this](const Error& err) {
        std::lock_guard lock(mu);
        failures.push_back(err.text());
      };
      session = network->BeginICEPhase({"offer", mode, mode == "v6-fallback" ? "timeout" : "", ""}, initiator,
                                       renewal, std::move(callbacks));
      auto made = ice::NewAgentWithOptions({ice::WithNet(network), ice::WithMulticastDNSMode(ice::MulticastDNSMode::kDisabled),
                                            ice::WithCandidateTypes({ice::CandidateType::kHost})});
      ASSERT_TRUE(made.has_value()) << made.error().text();
      agent = *made;
    });
  }
  // Reads the agent's own credentials, so Make must have succeeded before.
  std::string Ufrag() { return agent->GetLocalUserCredentials()->first; }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::vector<std::string> Applied() {
    std::lock_guard lock(mu);
    return applied;
  }
  std::vector<std::string> Failures() {
    std::lock_guard lock(mu);
    return failures;
  }
  int SentOps(std::string_view op) {
    int n = 0;
    for (const std::string& m : Sent()) {
      // The closing quote is part of the search: "switch6" does not count "switch6-ack" records.
      if (m.find("\"op\":\"" + std::string(op) + "\"") != std::string::npos) ++n;
    }
    return n;
  }
  // The session goes first, so that whatever the closing agent and network set off meets a closed
  // session and adds no failures. The null checks cover a side whose Make stopped halfway.
  ~Side() {
    if (session) session->Close();
    if (agent) (void)agent->Close();
    if (network) (void)network->Close();
  }
};

// The signalling channel between two sides: messages are delivered in order
// on a thread of its own, and each delivered write is confirmed back. A side's
// session may still hold a copy of its forward function when the wire goes,
// so the queue lives as long as the last copy. The wire delivers what was
// queued before it stopped and drops what is posted after.
class Wire {
 public:
  Wire(Side& a, Side& b) : a_(a), b_(b) {
    Connect(a_, &a_, &b_);
    Connect(b_, &b_, &a_);
    thread_ = std::thread([this] { Run(); });
  }
  // Cuts off both senders, then lets the thread finish what is queued. A wire has to be declared
  // after its sides, so that it is destroyed first: the thread uses plain pointers to them until
  // the join.
  ~Wire() {
    Disconnect(a_);
    Disconnect(b_);
    {
      std::lock_guard lock(queue_->mu);
      queue_->stop = true;
    }
    queue_->cv.notify_all();
    thread_.join();
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(queue_->mu);
    return queue_->errors;
  }

 private:
  struct Item {
    Side* from;
    Side* to;
    std::string message;
  };
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> items;
    std::vector<std::string> errors;
    bool stop = false;
  };
  void Connect(Side& side, Side* from, Side* to) {
    std::lock_guard lock(side.mu);
    // The function shares ownership of the queue, so a copy still held by a sending session
    // remains callable after the wire is gone. It then finds stop set and returns without touching
    // the sides.
    side.forward = [queue = queue_, from, to](const std::string& m) {
      {
        std::lock_guard lock(queue->mu);
        if (queue->stop) return;
        queue->items.push_back({from, to, m});
      }
      queue->cv.notify_all();
    };
  }
  static void Disconnect(Side& side) {
    std::lock_guard lock(side.mu);
    side.forward = nullptr;
  }
  void Run() {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(queue_->mu);
        queue_->cv.wait(lock, [&] { return queue_->stop || !queue_->items.empty(); });
        // The wait ends with an empty queue only when stop is set, so this is the exit; with items
        // left the loop goes on delivering after the stop.
        if (queue_->items.empty()) return;
        item = std::move(queue_->items.front());
        queue_->items.pop_front();
      }
      // Called without the queue's lock, because the receiving session may answer at once, and its
      // Send posts to this same queue from this same thread.
      Error err = item.to->session->Receive(item.message);
      // The sender's write is confirmed only after the receiver took the message without error. An
      // error of either call is listed under the receiver's role.
      if (!err) err = item.from->session->SignalWritten(item.message);
      if (err) {
        std::lock_guard lock(queue_->mu);
        queue_->errors.push_back(item.to->role + ": " + err.text());
      }
    }
  }

  Side& a_;
  Side& b_;
  // Has to exist before the thread runs; the thread is therefore started in the constructor's
  // body, when every member is initialised.
  const std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::thread thread_;
};

class PhaseSessionTest : public netns::SuiteTopologyTest {
 protected:
  // Gives a side its place in the topology only; network, session and agent are still null until
  // Make.
  std::unique_ptr<Side> At(std::string role) {
    auto side = std::make_unique<Side>();
    side->topo = topo_;
    side->role = std::move(role);
    return side;
  }
  // Agrees on the answer and marks both descriptions on an initiator.
  void Agree(Side& s, const std::string& result = "accept") {
    // Sends the offer's mark and takes the answer, but leaves MarkRemoteSDP to the caller, so a
    // test can act between agreement and activation. The line with the user fragment is what later
    // tells this generation's candidates from others.
    ASSERT_FALSE(s.session->MarkLocalSDPSent("v=0\r\na=ice-ufrag:" + s.Ufrag() + "\r\n"));
    ASSERT_FALSE(s.session->AcceptAnswer("answer", "v4-first", "", result));
  }
};

TEST_F(PhaseSessionTest, AgreementAndActivation) {
  struct Case {
    const char* name;
    const char* offer_mode;
    const char* direction;
    const char* mode;
    const char* result;
    bool drop_ipv4;
    const char* want_error;
    int want_family;
    bool want_released;  // the control was activated by MarkRemoteSDP
    bool want_switch;    // "switch6" with "no-family" goes out at once
  };
  const Case cases[] = {
      {"v4-first accepted agrees on 4 and activates", "v4-first", "answer", "v4-first", "accept", false, "", 4, true,
       false},
      {"v4-first without a family moves to 6", "v4-first", "answer", "v4-first", "no-family", false, "", 6, true, false},
      {"v6-reuse accepted agrees on 6", "v6-reuse", "answer", "v6-reuse", "accept", false, "", 6, true, false},
      {"v6-reuse without a family fails", "v6-reuse", "answer", "v6-reuse", "no-family", false,
       "ICE address-family is not available", 0, false, false},
      {"a mode other than the offer's does not echo it", "v4-first", "answer", "v6-reuse", "accept", false,
       "ICE phase answer does not echo its offer", 0, false, false},
      {"an offer direction does not echo it", "v4-first", "offer", "v4-first", "accept", false,
       "ICE phase answer does not echo its offer", 0, false, false},
      {"no local IPv4 still agrees on 4, without activation, and asks to switch", "v4-first", "answer", "v4-first",
       "accept", true, "", 4, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string v4 = topo_->IPv4("a").String() + "/24";
    // The address is removed before the side is made, so the network and the agreement both see a
    // namespace without IPv4.
    if (c.drop_ipv4) ASSERT_FALSE(topo_->Exec("a", {"ip", "addr", "del", v4, "dev", "eth0"}));
    auto a = At("a");
    a->Make(c.offer_mode, true);
    ASSERT_FALSE(a->session->MarkLocalSDPSent("a=ice-ufrag:" + a->Ufrag() + "\r\n"));
    Error err = a->session->AcceptAnswer(c.direction, c.mode, "", c.result);
    // Put back straight after the agreement and before any expectation, because the next row uses
    // the same namespace. The default route goes away with the address, so it is restored too. The
    // session keeps what it saw during the agreement: the returned address does not make it
    // activate IPv4.
    if (c.drop_ipv4) {
      ASSERT_FALSE(topo_->Exec("a", {"ip", "addr", "add", v4, "dev", "eth0"}));
      ASSERT_FALSE(topo_->Exec("a", {"ip", "route", "replace", "default", "via", topo_->IPv4("srv").String()}));
    }
    EXPECT_EQ(err.text(), c.want_error);
    // A refused answer leaves nothing agreed, so the rest of the row does not apply.
    if (err) continue;
    EXPECT_EQ(a->session->Family(), c.want_family);
    ASSERT_FALSE(a->session->MarkRemoteSDP());
    auto [snap, snap_err] = a->session->Snapshot();
    ASSERT_FALSE(snap_err) << snap_err.text();
    EXPECT_TRUE(snap.RemoteSDP);
    EXPECT_EQ(snap.Native.Released, c.want_released);
    // In the row without local IPv4 the two views differ: the session has agreed on 4, while the
    // control was not activated and still reports 0.
    EXPECT_EQ(snap.Native.Family, c.want_released ? c.want_family : 0);
    // Checked without waiting, since MarkRemoteSDP runs the decision step itself before it
    // returns.
    EXPECT_EQ(a->SentOps("switch6"), c.want_switch ? 1 : 0);
  }
}

TEST_F(PhaseSessionTest, AnswersAreAcceptedOnceAndConflictsRefused) {
  auto a = At("a");
  a->Make("v4-first", true);
  ASSERT_FALSE(a->session->AcceptAnswer("answer", "v4-first", "", "accept"));
  // The same answer again is no error. The "no-family" answer after it would mean family 6, so the
  // family still being 4 shows that the refused answer changed nothing.
  EXPECT_FALSE(a->session->AcceptAnswer("answer", "v4-first", "", "accept"));
  EXPECT_EQ(a->session->AcceptAnswer("answer", "v4-first", "", "no-family").text(), "conflicting ICE phase answer");
  EXPECT_EQ(a->session->Family(), 4);
}

TEST_F(PhaseSessionTest, TimeoutRetryEligibility) {
  struct Case {
    const char* name;
    const char* result;  // of a v4-first answer: "accept" gives 4, "no-family" 6
    bool remote_applied;
    bool opened;
    bool blocked;        // a permission failure was recorded
    bool work_finished;  // the phased gathering loop ended
    bool want;
  };
  // The first row meets every condition; each other row breaks exactly one of them, so a wrong
  // result points at that condition.
  const Case cases[] = {
      {"family 4 whose work ended unopened", "accept", true, false, false, true, true},
      {"the channel opened", "accept", true, true, false, true, false},
      {"family 6", "no-family", true, false, false, true, false},
      {"a blocking preparation error", "accept", true, false, true, true, false},
      {"gathering still running", "accept", true, false, false, false, false},
      {"remote description not applied", "accept", false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = At("a");
    a->Make("v4-first", true);
    // The answer selects the family: "accept" gives 4 and "no-family" gives 6, both for the same
    // "v4-first" offer.
    ASSERT_FALSE(a->session->AcceptAnswer("answer", "v4-first", "", c.result));
    if (c.remote_applied) ASSERT_FALSE(a->session->MarkRemoteSDP());
    if (c.opened) a->session->Opened();
    if (c.blocked) a->session->control()->NotePreparationError(ErrPermission());
    // Stands in for the end of the gathering loop, which does not run in this test; without it the
    // control's work counts as unfinished.
    if (c.work_finished) a->session->control()->finishLoop(Context::Background());
    EXPECT_EQ(a->session->TimeoutRetryEligible(), c.want);
  }
}

TEST_F(PhaseSessionTest, LocalCandidatesBecomeNumberedRecords) {
  auto a = At("a");
  a->Make("v4-first", true);
  const std::string ufrag = a->Ufrag();
  // Carries this agent's own user fragment, so it passes the generation check; the embedded line
  // has none and is recognised by its text alone.
  const std::string mine = "candidate:9 1 udp 2130706431 10.77.1.2 4000 typ host ufrag " + ufrag;
  const std::string embedded = "candidate:8 1 udp 2130706431 10.77.1.2 4001 typ host";

  // Held back before the offer is sent, at most 64.
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(a->session->LocalCandidate({embedded, "0", 0, std::nullopt}));
  // The 65th candidate is refused and not queued. The 64 before it stay held for the mark below.
  EXPECT_EQ(a->session->LocalCandidate({embedded, "0", 0, std::nullopt}).text(),
            "ICE phase pending candidates exceed the existing queue budget");
  // Replayed at the mark as if they arrived then: in the description, so skipped.
  ASSERT_FALSE(a->session->MarkLocalSDPSent("v=0\r\na=" + embedded + "\r\na=ice-ufrag:" + ufrag + "\r\n"));
  // The replay ran before any agreement and still gave no error, because lines found in the
  // description are skipped before the family is needed.
  EXPECT_EQ(a->SentOps("candidate"), 0);

  // Before agreement a candidate of the phase cannot be placed.
  EXPECT_EQ(a->session->LocalCandidate({mine, "0", 0, std::nullopt}), ice::ErrPhaseNotReady());
  // The refused candidate used up no number: offered again after the agreement, it becomes record
  // 1.
  ASSERT_FALSE(a->session->AcceptAnswer("answer", "v4-first", "", "accept"));

  // Other family, other generation, already described: no record, no error.
  for (const std::string& skipped : std::vector<std::string>{"candidate:7 1 udp 2130706431 fd77:1::2 4000 typ host",
                                                              "candidate:6 1 udp 2130706431 10.77.1.2 4002 typ host ufrag other",
                                                              embedded}) {
    EXPECT_FALSE(a->session->LocalCandidate({skipped, "0", 0, std::nullopt})) << skipped;
  }
  // The skipped lines took no numbers either, which the "seq" values 1 and 2 below depend on.
  EXPECT_EQ(a->SentOps("candidate"), 0);

  // The first line is IPv4 and gets number 1. The .local line shows no family of its own, so it
  // goes under the agreed family 4 as number 2.
  ASSERT_FALSE(a->session->LocalCandidate({mine, "0", 0, std::nullopt}));
  ASSERT_FALSE(a->session->LocalCandidate({kMDNS, "0", 0, std::nullopt}));
  const std::vector<std::string> sent = a->Sent();
  ASSERT_EQ(sent.size(), 2u);
  // The whole text is compared, field order included, because a write is later confirmed by this
  // exact text.
  EXPECT_EQ(sent[0], R"({"brindlex_ice_phase":{"v":1,"op":"candidate","family":4,"seq":"1"},"candidate":")" + mine +
                         R"(","sdpMid":"0","sdpMLineIndex":0})");
  EXPECT_NE(sent[1].find(R"("family":4,"seq":"2")"), std::string::npos);

  // Deferred confirmation: the exact text only, counted once.
  std::string altered = sent[0];
  // The character before the closing brace is the media line index, so 0 becomes 1. The message
  // still parses with family 4 and sequence 1; the comparison with the stored text is what refuses
  // it.
  altered[altered.size() - 2] = altered[altered.size() - 2] == '0' ? '1' : '0';
  EXPECT_EQ(a->session->SignalWritten(altered).text(), "ICE phase write has no matching local candidate");
  ASSERT_FALSE(a->session->SignalWritten(sent[0]));
  ASSERT_FALSE(a->session->SignalWritten(sent[0]));
  auto [snap, err] = a->session->Snapshot();
  // Two records were numbered, but only the first was confirmed, and confirming it twice still
  // counts as 1.
  EXPECT_EQ(snap.LocalSequence, 2u);
  EXPECT_EQ(snap.LocalWritten, 1u);
  EXPECT_EQ(a->session->SignalWritten(R"({"candidate":"x"})").text(), "ICE phase write requires a phase record");

  a->session->Close();
  EXPECT_EQ(a->session->LocalCandidate({mine, "0", 0, std::nullopt}), ice::ErrPhaseClosed());
}

TEST_F(PhaseSessionTest, ReceivedRecordsApplyInOrderWithinTheirFamily) {
  auto a = At("a");
  a->Make("v4-first", true);
  // Held until agreement and replayed by the remote description's mark.
  ASSERT_FALSE(a->session->Receive(CandidateMessage(4, "2", kHost4b)));
  // Agreement alone does not release the held record 2; the replay also needs the remote
  // description, which is marked further down.
  Agree(*a);
  ASSERT_FALSE(a->session->Receive(CandidateMessage(6, "1", kHost6)));  // waits for family 6
  EXPECT_TRUE(a->Applied().empty());
  ASSERT_FALSE(a->session->MarkRemoteSDP());
  EXPECT_TRUE(a->Applied().empty());  // 1 is missing
  // "001" reads as number 1. It closes the gap, so records 1 and 2 are applied together, in
  // sequence order rather than in the order received.
  ASSERT_FALSE(a->session->Receive(CandidateMessage(4, "001", kHost4)));
  EXPECT_EQ(a->Applied(), (std::vector<std::string>{kHost4, kHost4b}));
  // The same number with the same candidate is taken as a repeat: no error, and no second
  // application.
  ASSERT_FALSE(a->session->Receive(CandidateMessage(4, "1", kHost4)));  // a repeat
  EXPECT_EQ(a->Applied().size(), 2u);

  struct Case {
    std::string message;
    const char* want;
  };
  // Records 1 and 2 of family 4 are applied by now, so 3 is awaited. A different line under 2
  // conflicts with the one applied, and a completion with last number 1 would lie before 2. The
  // empty expectation stands for any error, since that text comes from the candidate parser.
  const Case cases[] = {
      {CandidateMessage(4, "3", kHost6), "ICE candidate family does not match its phase record"},
      {CandidateMessage(4, "2", kHost4), "conflicting ICE phase candidate sequence"},
      {R"({"brindlex_ice_phase":{"v":1,"op":"candidate","family":4,"seq":"3"},"candidate":"bogus"})", nullptr},
      {R"({"sdpMid":"0"})", "ICE phase requires a numbered record"},
      {RecordMessage("gather-done", 4, "1", "", ""), "ICE phase completion precedes an applied candidate"},
      {RecordMessage("unavailable", 6, "", "exhausted", ""), "ICE address-family is not available"},
      {RecordMessage("switch6", 0, "", "exhausted", ""), "ICE family switch does not belong to the current phase"},
      {RecordMessage("switch6-ack", 0, "", "exhausted", "accept"), "ICE phase acknowledgement has no matching switch"},
  };
  for (const Case& c : cases) {
    Error err = a->session->Receive(c.message);
    if (c.want) {
      EXPECT_EQ(err.text(), c.want) << c.message;
    } else {
      EXPECT_TRUE(err) << c.message;
    }
  }
  ASSERT_FALSE(a->session->Receive(CandidateMessage(4, "3", kMDNS)));  // .local fits either family
  // Number 3 was still free after two refused records had used it, so the sequence is complete at
  // 3 and the completion with the same last number is passed on to the control.
  ASSERT_FALSE(a->session->Receive(RecordMessage("gather-done", 4, "3", "", "")));
  auto [snap, err] = a->session->Snapshot();
  EXPECT_EQ(snap.RemoteSequence, 3u);
  EXPECT_EQ(snap.RemoteLast, std::optional<uint64_t>(3));
  EXPECT_EQ(snap.Native.RemoteDone, true);
}

TEST_F(PhaseSessionTest, AnswererRefusesWhatOnlyTheInitiatorTakes) {
  auto b = At("b");
  b->Make("v4-first", false);
  // The answering side agrees through the same call: its session holds the same offer and takes
  // its own answer.
  Agree(*b);
  ASSERT_FALSE(b->session->MarkRemoteSDP());
  // The family fits the current phase here, so the refusal comes from the role alone.
  EXPECT_EQ(b->session->Receive(RecordMessage("unavailable", 4, "", "exhausted", "")).text(),
            "only the offerer consumes ICE unavailability");
  EXPECT_EQ(b->session->Receive(RecordMessage("switch6-ack", 0, "", "no-family", "accept")).text(),
            "ICE phase acknowledgement has no matching switch");
  ASSERT_FALSE(b->session->Receive(RecordMessage("switch6", 0, "", "exhausted", "")));
  // An identical switch request is taken as a repeat. The next one differs only in its reason and
  // therefore conflicts with the waiting one.
  EXPECT_FALSE(b->session->Receive(RecordMessage("switch6", 0, "", "exhausted", "")));
  EXPECT_EQ(b->session->Receive(RecordMessage("switch6", 0, "", "no-family", "")).text(),
            "conflicting ICE family switch");
  // Family 4 is not exhausted here: the switch waits, unanswered.
  EXPECT_EQ(b->SentOps("switch6-ack"), 0);
  // Once the channel opens the waiting switch is answered "channel-open".
  b->session->Opened();
  // Waits, because the acknowledgement may come from a decision step running on another thread.
  // The switch is declined, so the family below is still 4.
  EXPECT_TRUE(Eventually([&] { return b->SentOps("switch6-ack") == 1; }));
  EXPECT_NE(b->Sent().back().find(R"("result":"channel-open")"), std::string::npos);
  EXPECT_EQ(b->session->Family(), 4);
}

TEST_F(PhaseSessionTest, SwitchWithoutAFamilyMovesBothSidesToIPv6) {
  auto a = At("a");
  auto b = At("b");
  a->Make("v4-first", true);
  b->Make("v4-first", false);
  // Connected before the agreement, so that no message of either side is sent without reaching the
  // other.
  Wire wire(*a, *b);
  Agree(*a);
  Agree(*b);
  ASSERT_FALSE(a->session->MarkRemoteSDP());
  // MarkRemoteSDP activates the control only on an initiator, so the test does it for the
  // answerer, before the mark that starts its decisions.
  ASSERT_FALSE(b->session->control()->Activate(4));
  ASSERT_FALSE(b->session->MarkRemoteSDP());
  // A remote implementation says it has no IPv4.
  ASSERT_FALSE(a->session->Receive(RecordMessage("unavailable", 4, "", "no-family", "")));
  auto applied = [](Side& side) {
    auto kinds = side.capture->Kinds();
    return std::find(kinds.begin(), kinds.end(), "switch6_applied:no-family") != kinds.end();
  };
  // Both sides are awaited: the request and its acknowledgement cross the wire's thread one after
  // the other, so the two sides move to IPv6 at different moments.
  ASSERT_TRUE(Eventually([&] { return applied(*a) && applied(*b); }));
  EXPECT_EQ(a->session->Family(), 6);
  EXPECT_EQ(b->session->Family(), 6);
  // The text after the check is evaluated only when the check fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(wire.Errors().empty()) << wire.Errors().front();
  EXPECT_EQ(a->SentOps("switch6"), 1);
  EXPECT_EQ(b->SentOps("switch6-ack"), 1);
  for (Side* side : {a.get(), b.get()}) {
    // The session's family alone would not show that the agent side followed, so the control is
    // checked for family 6 and release as well.
    auto [snap, err] = side->session->Snapshot();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(snap.Native.Family, 6);
    EXPECT_TRUE(snap.Native.Released);
  }
  // A second acknowledgement with another result conflicts.
  EXPECT_EQ(a->session->Receive(RecordMessage("switch6-ack", 0, "", "no-family", "channel-open")).text(),
            "conflicting ICE phase acknowledgement");
}

TEST_F(PhaseSessionTest, GatherDoneIsSentOnceUnderConcurrentDecisions) {
  auto a = At("a");
  a->Make("v4-first", true);
  Agree(*a);
  ASSERT_FALSE(a->session->MarkRemoteSDP());
  const std::string line = "candidate:9 1 udp 2130706431 10.77.1.2 4000 typ host";
  // Becomes record 1 and stays unconfirmed, because writes are deferred and no wire is connected.
  ASSERT_FALSE(a->session->LocalCandidate({line, "0", 0, std::nullopt}));
  // The family's gathering ends; the record is not yet confirmed.
  auto control = a->session->control();
  // Starting and finishing the family by hand stands in for a gathering run, so the unconfirmed
  // record is the one thing that still holds back "gather-done".
  Context family_ctx = control->startFamily(Context::Background(), 4);
  control->finishFamily(4, family_ctx);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { a->session->advance(); });
  for (auto& t : threads) t.join();
  // One record is numbered and none is written, so no number of decision steps may announce the
  // end: the peer would be told of a candidate that might not have gone out.
  EXPECT_EQ(a->SentOps("gather-done"), 0);
  const std::string record = a->Sent().front();
  // The threads were joined above, so their slots can be assigned again; assigning to a running
  // thread would end the program. All eight confirm the same record, which counts once, and then
  // race to send the completion.
  for (int i = 0; i < 8; ++i) threads[i] = std::thread([&] {
    (void)a->session->SignalWritten(record);
    a->session->advance();
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(a->SentOps("gather-done"), 1);
  // The last number announced is that of the single candidate record.
  EXPECT_NE(a->Sent().back().find(R"("last_seq":"1")"), std::string::npos);
}

// Both sides end their family 4 gathering with nothing to check: each sends
// "gather-done", the answerer "unavailable", the initiator "switch6" with
// "exhausted", which the answerer accepts; both then run in IPv6. There an
// exhausted family fails the initiator's session.
TEST_F(PhaseSessionTest, ExhaustedIPv4SwitchesToIPv6AndExhaustedIPv6Fails) {
  auto a = At("a");
  auto b = At("b");
  a->Make("v4-first", true);
  b->Make("v4-first", false);
  Wire wire(*a, *b);
  Agree(*a);
  Agree(*b);
  ASSERT_FALSE(a->session->MarkRemoteSDP());
  // The answerer's control is activated by the test, since its own mark of the remote description
  // does not do so.
  ASSERT_FALSE(b->session->control()->Activate(4));
  ASSERT_FALSE(b->session->MarkRemoteSDP());
  // Stands in for the end of each side's gathering run of a family.
  auto finish = [](Side& side, int family) {
    auto control = side.session->control();
    // The context returned by the start is passed to the finish, which ties the end to the run
    // just started.
    control->finishFamily(family, control->startFamily(Context::Background(), family));
  };
  finish(*a, 4);
  finish(*b, 4);
  auto has = [](Side& side, const std::string& kind) {
    auto kinds = side.capture->Kinds();
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  // Each side records this after its own move to IPv6. On a time-out the wire's first error is
  // shown, if there is one; the list may well be empty then, hence the test before front().
  ASSERT_TRUE(Eventually([&] { return has(*a, "switch6_applied:exhausted") && has(*b, "switch6_applied:exhausted"); }))
      << (wire.Errors().empty() ? "" : wire.Errors().front());
  // Many state changes run the decision step during this exchange, so the counts of one show that
  // each action is taken once and not once per run.
  EXPECT_EQ(a->SentOps("gather-done"), 1);
  EXPECT_EQ(b->SentOps("gather-done"), 1);
  EXPECT_EQ(b->SentOps("unavailable"), 1);
  EXPECT_EQ(a->SentOps("switch6"), 1);
  EXPECT_EQ(b->SentOps("switch6-ack"), 1);
  EXPECT_TRUE(has(*b, "switch6_accepted:exhausted"));
  EXPECT_EQ(a->session->Family(), 6);
  EXPECT_EQ(b->session->Family(), 6);
  // Running out of IPv4 is not a failure while the switch is still available.
  EXPECT_TRUE(a->Failures().empty());

  // Both sides have to end IPv6: the initiator's decision also depends on what its peer reports.
  finish(*a, 6);
  finish(*b, 6);
  ASSERT_TRUE(Eventually([&] { return !a->Failures().empty(); }));
  EXPECT_EQ(a->Failures(), std::vector<std::string>{"ICE address-family is not available"});
  EXPECT_TRUE(has(*a, "family_exhausted:exhausted"));
  // The same exhaustion leaves the answerer without a failure; the initiator alone reports it.
  EXPECT_TRUE(b->Failures().empty());
  EXPECT_TRUE(wire.Errors().empty()) << wire.Errors().front();
}

// A network prepared from a snapshot taken while IPv4 was missing: the live
// interface list shows IPv4 again, so the answer agrees on 4 with a local
// address, the prepared list is replaced and a refresh starts.
TEST(PhaseSessionLiveTest, PreparedSnapshotWithoutIPv4IsRecheckedAgainstTheLiveList) {
  namespace pt = preparation_testing;
  pt::Fixture fixture;
  // The snapshot is taken from this list, with IPv6 only. The live list below has the same
  // interface, index 10 and "en0", with an IPv4 address added.
  fixture.machine.interfaces = {pt::Link(10, "en0", {"2001:db8:1::10/64"})};
  const std::vector<net::Interface> live = {pt::Link(10, "en0", {"192.0.2.10/24", "2001:db8:1::10/64"})};
  // The function reads live by reference, so live has to stay in scope until the agreement has
  // used it.
  fixture.owner->setLiveInterfaces([&] { return Result<std::vector<net::Interface>>(live); });
  auto prepared = fixture.Prepare(std::make_shared<pt::Recorder>());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  std::shared_ptr<Network> network = *prepared;
  // Counted after the preparation, so the listings it made itself are not mistaken for the refresh
  // awaited at the end.
  const int listings = fixture.machine.Listings();

  // All callbacks are left empty: a session without a recorder or sender still agrees and
  // activates.
  auto session = network->BeginICEPhase({"offer", "v4-first", "", ""}, true, false, {});
  auto agent = ice::NewAgentWithOptions({ice::WithNet(network), ice::WithMulticastDNSMode(ice::MulticastDNSMode::kDisabled)});
  ASSERT_TRUE(agent.has_value()) << agent.error().text();
  ASSERT_FALSE(session->AcceptAnswer("answer", "v4-first", "", "accept"));
  ASSERT_FALSE(session->MarkRemoteSDP());
  auto [snap, err] = session->Snapshot();
  ASSERT_FALSE(err) << err.text();
  // Without the recheck the agreement would note that local IPv4 is missing, and MarkRemoteSDP
  // would leave the control unactivated.
  EXPECT_TRUE(snap.Native.Released);  // activated: IPv4 was found live
  EXPECT_EQ(snap.Native.Family, 4);
  auto listed = network->Interfaces();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  // Still one interface, but with two addresses where the snapshot had one: the network now lists
  // the live interfaces.
  EXPECT_EQ(listed->front().addrs.size(), 2u);
  // One listing more than before shows that the background refresh really read the machine again.
  EXPECT_TRUE(fixture.machine.WaitListings(listings + 1));
  session->Close();
  (void)(*agent)->Close();
}

}  // namespace
}  // namespace brindlex::nativep2p
