// Two ICE agents in the namespaces "a" and "b" of a test topology, each on a
// native network of its own with an address-family phase session, the two
// sessions wired back to back: "a" is the initiator (the side that offers),
// "b" answers and is driven here the way a remote implementation would
// drive itself. Phase messages travel in order over an in-process channel
// and each delivered message is confirmed back to its sender as written.
// Candidates are host candidates over UDP; gathering runs family by family
// through each network's phase-bound network.
//
// Used by the connection tests and by the phase benchmark; no test framework
// inside, every step returns its error.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/transport.h"
#include "core/nativep2p/network.h"
#include "core/nativep2p/phase_session.h"
#include "core/net/std_net.h"
#include "tests/netns/netns.h"

namespace brindlex::nativep2p::phase_testing {

namespace netns = brindlex::testing::netns;

// The kinds the session recorded, "kind" or "kind:reason".
class KindCapture : public ICEPhaseCapture {
 public:
  void bind(const std::shared_ptr<ice::PhaseControl>&) override {}
  void record(std::string_view kind, const PhaseFact& fact) override {
    std::lock_guard lock(mu_);
    kinds_.emplace_back(std::string(kind) + (fact.Reason.empty() ? "" : ":" + fact.Reason));
  }
  std::vector<std::string> Kinds() const {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  bool Has(const std::string& kind) const {
    std::lock_guard lock(mu_);
    return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> kinds_;
};

// One end of the signalling channel: it takes the far end's messages and
// learns which of its own messages were written.
class PhaseEnd {
 public:
  virtual ~PhaseEnd() = default;
  virtual const std::string& role() const = 0;
  // A message of the far end arrived.
  virtual Error Deliver(const std::string& message) = 0;
  // One of this end's messages was written to the far end.
  virtual Error Written(const std::string& message) = 0;
  // Where this end's outgoing messages go (none: dropped).
  virtual void SetForward(std::function<void(const std::string&)> forward) = 0;
};

// One side: network, session and agent, all made inside its namespace.
class PhasePeer : public PhaseEnd {
 public:
  PhasePeer(const netns::Topology& topo, std::string role, bool initiator)
      : topo_(topo), role_(std::move(role)), initiator_(initiator) {}
  PhasePeer(const PhasePeer&) = delete;
  PhasePeer& operator=(const PhasePeer&) = delete;
  ~PhasePeer() {
    if (session) session->Close();
    if (agent) (void)agent->Close();
    if (network) (void)network->Close();
  }

  const std::string& role() const override { return role_; }
  bool initiator() const { return initiator_; }
  Error Deliver(const std::string& message) override { return session->Receive(message); }
  Error Written(const std::string& message) override { return session->SignalWritten(message); }
  void SetForward(std::function<void(const std::string&)> forward) override {
    std::lock_guard lock(mu_);
    forward_ = std::move(forward);
  }

  // Makes the network, begins the session of a "v4-first" offer and makes
  // the agent; its local candidates become phase records.
  Error Make() {
    Error out;
    Error ran = topo_.RunIn(role_, [&] {
      network = newNetwork(Context::Background(), {}, std::make_shared<net::StdNet>(), {}, {});
      PhaseCallbacks callbacks;
      callbacks.Capture = capture;
      callbacks.DeferredWrites = true;
      callbacks.Send = [this](const std::string& message) {
        std::function<void(const std::string&)> to;
        {
          std::lock_guard lock(mu_);
          sent_.push_back(message);
          to = forward_;
        }
        if (to) to(message);
        return Error();
      };
      callbacks.Apply = [this](const CandidateInit& init) -> Error {
        {
          std::lock_guard lock(mu_);
          applied_.push_back(init.candidate);
        }
        auto c = ice::UnmarshalCandidate(init.candidate);
        if (!c) return c.error();
        return agent->AddRemoteCandidate(*c);
      };
      callbacks.Failure = [this](const Error& err) { Note(failures_, err.text()); };
      session = network->BeginICEPhase({"offer", "v4-first", "", ""}, initiator_, false, std::move(callbacks));
      auto made = ice::NewAgentWithOptions({ice::WithNet(network),
                                            ice::WithMulticastDNSMode(ice::MulticastDNSMode::kDisabled),
                                            ice::WithCandidateTypes({ice::CandidateType::kHost}),
                                            ice::WithNetworkTypes({ice::NetworkType::kUDP4, ice::NetworkType::kUDP6})});
      if (!made) {
        out = made.error();
        return;
      }
      agent = *made;
      agent->OnCandidate([this](const std::shared_ptr<ice::Candidate>& c) {
        if (!c) return;
        Error err = session->LocalCandidate({"candidate:" + c->Marshal(), "0", 0, std::nullopt});
        if (err) Note(candidateErrors_, err.text());
      });
    });
    return ran ? ran : out;
  }

  // Both descriptions: the offer sent, the answer "v4-first" "accept"
  // agreed and applied. The answering side activates its own control in 4,
  // as an answerer that found IPv4 would.
  Error Agree() {
    auto creds = agent->GetLocalUserCredentials();
    if (!creds) return creds.error();
    if (Error err = session->MarkLocalSDPSent("v=0\r\na=ice-ufrag:" + creds->first + "\r\n")) return err;
    if (Error err = session->AcceptAnswer("answer", "v4-first", "", "accept")) return err;
    if (!initiator_) {
      if (Error err = session->control()->Activate(4)) return err;
    }
    return session->MarkRemoteSDP();
  }

  Error Gather() {
    Error out;
    Error ran = topo_.RunIn(role_, [&] { out = agent->GatherCandidates(); });
    return ran ? ran : out;
  }

  // Dial (initiator) or Accept against other, on a task inside the
  // namespace, bounded by timeout.
  std::future<Result<std::shared_ptr<ice::Conn>>> Connect(const PhasePeer& other, std::chrono::milliseconds timeout) {
    auto creds = other.agent->GetLocalUserCredentials();
    return std::async(std::launch::async, [this, creds, timeout]() -> Result<std::shared_ptr<ice::Conn>> {
      if (!creds) return Fail(creds.error());
      Result<std::shared_ptr<ice::Conn>> out = Fail(NewError("not run"));
      Error ran = topo_.RunIn(role_, [&] {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
        out = initiator_ ? agent->Dial(ctx, creds->first, creds->second)
                         : agent->Accept(ctx, creds->first, creds->second);
        cancel(Error());
      });
      if (ran) return Fail(ran);
      return out;
    });
  }

  std::vector<std::string> Sent() const { return Copy(sent_); }
  std::vector<std::string> Applied() const { return Copy(applied_); }
  std::vector<std::string> Failures() const { return Copy(failures_); }
  std::vector<std::string> CandidateErrors() const { return Copy(candidateErrors_); }
  // Sent records of operation op, in family family (0: any).
  int SentOps(std::string_view op, int family = 0) const {
    int n = 0;
    for (const std::string& m : Sent()) {
      if (m.find("\"op\":\"" + std::string(op) + "\"") == std::string::npos) continue;
      if (family != 0 && m.find("\"family\":" + std::to_string(family)) == std::string::npos) continue;
      ++n;
    }
    return n;
  }

  std::shared_ptr<Network> network;
  std::shared_ptr<PhaseSession> session;
  std::shared_ptr<ice::Agent> agent;
  const std::shared_ptr<KindCapture> capture = std::make_shared<KindCapture>();

 private:
  void Note(std::vector<std::string>& list, std::string text) {
    std::lock_guard lock(mu_);
    list.push_back(std::move(text));
  }
  std::vector<std::string> Copy(const std::vector<std::string>& list) const {
    std::lock_guard lock(mu_);
    return list;
  }
  const netns::Topology& topo_;
  const std::string role_;
  const bool initiator_;
  mutable std::mutex mu_;
  std::function<void(const std::string&)> forward_;  // guarded by mu_
  std::vector<std::string> sent_;                    // guarded by mu_
  std::vector<std::string> applied_;                 // guarded by mu_
  std::vector<std::string> failures_;                // guarded by mu_
  std::vector<std::string> candidateErrors_;         // guarded by mu_
};

// The signalling channel between two ends: messages are delivered in order
// on a thread of its own (Deliver on the far end, then Written on the near
// end). Destroy it before the ends.
class PhaseWire {
 public:
  PhaseWire(PhaseEnd& a, PhaseEnd& b) : a_(a), b_(b) {
    a.SetForward([this](const std::string& m) { Post(&a_, &b_, m); });
    b.SetForward([this](const std::string& m) { Post(&b_, &a_, m); });
    thread_ = std::thread([this] { Run(); });
  }
  PhaseWire(const PhaseWire&) = delete;
  PhaseWire& operator=(const PhaseWire&) = delete;
  ~PhaseWire() {
    a_.SetForward(nullptr);
    b_.SetForward(nullptr);
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // "<receiving role>: <error>" for every refused message or write.
  std::vector<std::string> Errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  struct Item {
    PhaseEnd* from;
    PhaseEnd* to;
    std::string message;
  };
  void Post(PhaseEnd* from, PhaseEnd* to, const std::string& m) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      queue_.push_back({from, to, m});
    }
    cv_.notify_all();
  }
  void Run() {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      Error err = item.to->Deliver(item.message);
      if (!err) err = item.from->Written(item.message);
      if (err) {
        std::lock_guard lock(mu_);
        errors_.push_back(item.to->role() + ": " + err.text());
      }
    }
  }

  PhaseEnd& a_;
  PhaseEnd& b_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::vector<std::string> errors_;
  bool stop_ = false;
  std::thread thread_;
};

// Both connections of one phased connect.
struct PhaseConnection {
  std::shared_ptr<ice::Conn> initiator;
  std::shared_ptr<ice::Conn> answerer;
  std::chrono::steady_clock::duration took{};  // from agreement to both connected
};

// Agrees, gathers and connects a (the initiator) with b; the clock runs
// from the first description mark until both sides are connected.
inline Result<PhaseConnection> ConnectPhased(PhasePeer& a, PhasePeer& b, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  if (Error err = a.Agree()) return Fail(Wrap("agreeing on " + a.role(), err));
  if (Error err = b.Agree()) return Fail(Wrap("agreeing on " + b.role(), err));
  auto dial = a.Connect(b, timeout);
  auto accept = b.Connect(a, timeout);
  Error gathered = a.Gather();
  if (!gathered) gathered = b.Gather();
  auto a_conn = dial.get();
  auto b_conn = accept.get();
  if (gathered) return Fail(gathered);
  if (!a_conn) return Fail(Wrap("dialling from " + a.role(), a_conn.error()));
  if (!b_conn) return Fail(Wrap("accepting on " + b.role(), b_conn.error()));
  return PhaseConnection{*a_conn, *b_conn, std::chrono::steady_clock::now() - start};
}

// Drops the forwarded packets of one family through "srv" (the only way
// between "a" and "b") while it lives: nft table family "ip" (IPv4) or "ip6".
class FamilyDrop {
 public:
  FamilyDrop(const netns::Topology& topo, std::string family) : topo_(topo), family_(std::move(family)) {}
  Error Start() {
    if (Error err = topo_.Exec("srv", {"nft", "add", "table", family_, "brindlex_drop"})) return err;
    started_ = true;
    return topo_.Exec("srv", {"nft", "add", "chain", family_, "brindlex_drop", "forward",
                              "{ type filter hook forward priority 0 ; policy drop ; }"});
  }
  ~FamilyDrop() {
    if (started_) (void)topo_.Exec("srv", {"nft", "delete", "table", family_, "brindlex_drop"});
  }
  FamilyDrop(const FamilyDrop&) = delete;
  FamilyDrop& operator=(const FamilyDrop&) = delete;

 private:
  const netns::Topology& topo_;
  const std::string family_;
  bool started_ = false;
};

}  // namespace brindlex::nativep2p::phase_testing
