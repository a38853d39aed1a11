// ICE restarts between two agents in namespace "a" relayed by coturn in
// "srv": a selected relay path kept open, probed and answering with the old
// credentials while the new generation connects, and released by the first
// data over the new pair; the restart STUN sender's queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"
#include "core/ice/mux.h"
#include "core/ice/testing/gathered.h"
#include "core/ice/testing/hooked_net.h"
#include "core/ice/transport.h"
#include "core/stun/attributes.h"
#include "core/stun/integrity.h"
#include "tests/netns/netns.h"

namespace brindlex::ice {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using brindlex::testing::netns::Topology;

#define SKIP_WITHOUT_NAMESPACES() \
  if (!brindlex::testing::netns::Available()) GTEST_SKIP() << "network namespaces need root"

// Waits (bounded) until cond holds; false when it never did.
bool Eventually(const std::function<bool()>& cond, Duration bound = seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A path observer that can hold the restart STUN sender of one candidate
// inside its "binding_written" report, as a write that does not return.
class GatedNet : public testing::HookedNet {
 public:
  using HookedNet::HookedNet;
  void ObserveICEPath(const PathEvent& event) override {
    HookedNet::ObserveICEPath(event);
    if (event.Kind != "binding_written") return;
    std::unique_lock lock(mu_);
    if (!gated_ || event.Local.get() != gated_) return;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !gated_; });
    held_ = false;
  }
  void Hold(const Candidate* c) {
    std::lock_guard lock(mu_);
    gated_ = c;
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [this] { return held_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    gated_ = nullptr;
    cv_.notify_all();
  }
  size_t Count(std::string_view kind, size_t from = 0) const {
    auto events = Events();
    return std::count_if(events.begin() + static_cast<long>(std::min(from, events.size())), events.end(),
                         [&](const PathEvent& e) { return e.Kind == kind; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const Candidate* gated_ = nullptr;  // guarded by mu_
  bool held_ = false;                 // guarded by mu_
};

// A UDP mux as an agent's creator may hand in; the agents here gather relays
// only, so it serves no socket. It keeps the user fragments it was told to
// drop.
class IdleUDPMux : public UDPMux {
 public:
  Error Close() override { return Error(); }
  Result<std::shared_ptr<net::PacketConn>> GetConn(std::string_view, const net::Addr&) override {
    return Fail(NewError("no host sockets in this test"));
  }
  std::vector<net::Addr> GetListenAddresses() override { return {}; }
  void RemoveConnByUfrag(std::string_view ufrag) override {
    std::lock_guard lock(mu_);
    removed_.emplace_back(ufrag);
  }
  std::vector<std::string> Removed() const {
    std::lock_guard lock(mu_);
    return removed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> removed_;  // guarded by mu_
};

struct RelaySide {
  std::shared_ptr<GatedNet> net;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Conn> conn;
  std::vector<std::string> lines;  // this generation's candidates
};

// coturn in "srv"; agents and their work run inside "a".
struct RelayWorld {
  std::unique_ptr<Topology> topo;
  std::string url;

  RelayWorld() {
    auto made = Topology::Create({});
    EXPECT_TRUE(made.has_value()) << made.error().text();
    if (!made) return;
    topo = std::move(*made);
    Error err = topo->StartTURN({}, topo->dir() + "/turn.log");
    EXPECT_FALSE(err) << err.text();
    url = "turn:" + topo->IPv4("srv").String() + ":3478?transport=udp";
  }

  // relay: relay candidates through coturn; otherwise host candidates.
  RelaySide Make(bool relay, std::optional<Duration> keepalive = std::nullopt, std::shared_ptr<UDPMux> mux = nullptr) {
    RelaySide s;
    s.net = std::make_shared<GatedNet>();
    AgentConfig config;
    config.UDPMux = std::move(mux);
    config.Net = s.net;
    config.NetworkTypes = {NetworkType::kUDP4};
    config.MulticastDNSMode = MulticastDNSMode::kDisabled;
    config.KeepaliveInterval = keepalive;
    if (relay) {
      auto parsed = stun::ParseURI(url);
      EXPECT_TRUE(parsed.has_value());
      parsed->username = "user";
      parsed->password = "pass";
      config.Urls = {*parsed};
      config.CandidateTypes = {CandidateType::kRelay};
    } else {
      config.CandidateTypes = {CandidateType::kHost};
    }
    auto made = newAgentFromConfig(&config, {});
    EXPECT_TRUE(made.has_value()) << made.error().text();
    if (made) s.agent = *made;
    return s;
  }
};

// One generation's gathering, as signalling would carry it.
void Gather(RelaySide& s) {
  testing::Gathered gathered(*s.agent);
  ASSERT_TRUE(s.agent->GatherCandidates().ok());
  ASSERT_TRUE(gathered.WaitComplete());
  s.lines.clear();
  for (const auto& c : gathered.Candidates()) s.lines.push_back(c->Marshal());
  ASSERT_FALSE(s.lines.empty());
}

void Learn(RelaySide& self, const RelaySide& other) {
  for (const std::string& line : other.lines) {
    auto c = UnmarshalCandidate(line);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(self.agent->AddRemoteCandidate(*c).ok());
  }
}

void RelayConnect(RelaySide& a, RelaySide& b) {
  Gather(a);
  Gather(b);
  Learn(a, b);
  Learn(b, a);
  auto a_creds = *a.agent->GetLocalUserCredentials();
  auto b_creds = *b.agent->GetLocalUserCredentials();
  auto dial = std::async(std::launch::async, [&] {
    auto ctx = Context::WithTimeout(Context::Background(), seconds(30)).first;
    return a.agent->Dial(ctx, b_creds.first, b_creds.second);
  });
  auto accept = std::async(std::launch::async, [&] {
    auto ctx = Context::WithTimeout(Context::Background(), seconds(30)).first;
    return b.agent->Accept(ctx, a_creds.first, a_creds.second);
  });
  auto a_conn = dial.get();
  auto b_conn = accept.get();
  ASSERT_TRUE(a_conn.has_value()) << a_conn.error().text();
  ASSERT_TRUE(b_conn.has_value()) << b_conn.error().text();
  a.conn = *a_conn;
  b.conn = *b_conn;
}

// The new generation: gathered, credentials and candidates exchanged.
void Renegotiate(RelaySide& a, RelaySide& b) {
  Gather(a);
  Gather(b);
  auto a_creds = *a.agent->GetLocalUserCredentials();
  auto b_creds = *b.agent->GetLocalUserCredentials();
  ASSERT_TRUE(a.agent->SetRemoteCredentials(b_creds.first, b_creds.second).ok());
  ASSERT_TRUE(b.agent->SetRemoteCredentials(a_creds.first, a_creds.second).ok());
  Learn(a, b);
  Learn(b, a);
}

std::vector<std::string> StateKinds(const GatedNet& net) {
  std::vector<std::string> out;
  for (const std::string& kind : net.Kinds()) {
    if (kind.starts_with("ice_")) out.push_back(kind);
  }
  return out;
}

// A restart keeps the state and the selection only for a relay path on
// sockets of its own; a host pair, or a relay pair of an agent with a UDP
// mux, goes back to checking and nothing is retained.
TEST(RetainedRelayTest, RestartKeepsOnlyARelayPathSelected) {
  SKIP_WITHOUT_NAMESPACES();
  RelayWorld world;
  ASSERT_TRUE(world.topo);
  struct Case {
    const char* name;
    bool relay;
    bool mux;  // a UDP mux handed to agent a
    bool retained;
    ConnectionState after;
  };
  const Case cases[] = {
      {"host pair", false, false, false, ConnectionState::kChecking},
      {"relay pair", true, false, true, ConnectionState::kConnected},
      {"relay pair with a UDP mux", true, true, false, ConnectionState::kChecking},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(world.topo->RunIn("a", [&] {
      auto mux = c.mux ? std::make_shared<IdleUDPMux>() : nullptr;
      RelaySide a = world.Make(c.relay, std::nullopt, mux), b = world.Make(c.relay);
      ASSERT_NO_FATAL_FAILURE(RelayConnect(a, b));
      auto selected = a.agent->getSelectedPair();
      ASSERT_TRUE(selected);
      const uint64_t generation = a.agent->restartGeneration.load();
      const size_t pairs_before = a.agent->GetCandidatePairsStats().size();
      ASSERT_GT(pairs_before, 0u);

      if (c.mux) {
        ASSERT_TRUE(selected->Local->Type() == CandidateType::kRelay) << "the mux row needs a relay path";
      }
      const std::string old_ufrag = a.agent->GetLocalUserCredentials()->first;
      const size_t removed_before = mux ? mux->Removed().size() : 0;
      ASSERT_TRUE(a.agent->Restart("", "").ok());
      EXPECT_EQ(a.agent->restartGeneration.load(), generation + 1);
      EXPECT_EQ(a.agent->hasRetainedRelay(), c.retained);
      if (mux) {
        const auto removed = mux->Removed();
        EXPECT_EQ(std::vector<std::string>(removed.begin() + static_cast<long>(removed_before), removed.end()),
                  std::vector<std::string>{old_ufrag})
            << "the old generation leaves the mux";
      }
      EXPECT_EQ(a.agent->checkingRelayReplacement(), c.retained);
      ConnectionState state{};
      std::shared_ptr<CandidatePair> now_selected;
      ASSERT_TRUE(a.agent->run(Context::Background(), [&] {
        state = a.agent->connectionState;
        now_selected = a.agent->getSelectedPair();
        EXPECT_TRUE(a.agent->checklist.empty());
        EXPECT_TRUE(a.agent->localCandidates.empty());
      }).ok());
      EXPECT_EQ(state, c.after);
      EXPECT_EQ(now_selected, c.retained ? selected : nullptr);
      // The retained pair is reported even though no check list holds it.
      EXPECT_EQ(a.agent->GetCandidatePairsStats().size(), c.retained ? 1u : 0u);
      if (c.retained) {
        EXPECT_FALSE(selected->Local->contextDone());
        EXPECT_FALSE(a.agent->NativePathSnapshot().Certain);
        EXPECT_EQ(a.agent->getCurrentGenerationPair(), nullptr);
      }
      a.agent->Close();
      b.agent->Close();
      if (c.retained) EXPECT_TRUE(selected->Local->contextDone());  // released at close
    }));
  }
}

// Sequence-numbered datagrams flow from a to b and back while both restart:
// none is lost, the connection never leaves Connected, the relay STUN goes
// through the restart sender, and each side releases its retained path once
// data arrived over the new pair.
//
// One datagram is under way at a time: the next leaves once the echo of the
// last one is back. A side releases its old path as soon as data came over
// the new one, so a datagram still travelling the old path then (overtaken
// in the relay, or unread on a loaded machine) would be lost by design;
// here none is, and every loss is the agents' own.
TEST(RetainedRelayTest, RestartMidTransferLosesNoDatagram) {
  SKIP_WITHOUT_NAMESPACES();
  RelayWorld world;
  ASSERT_TRUE(world.topo);
  ASSERT_FALSE(world.topo->RunIn("a", [&] {
    RelaySide a = world.Make(true), b = world.Make(true);
    ASSERT_NO_FATAL_FAILURE(RelayConnect(a, b));
    const auto old_a = a.agent->getSelectedPair();
    const auto old_b = b.agent->getSelectedPair();
    ASSERT_TRUE(old_a && old_b);

    // At least kCount datagrams, and more until both sides have moved to the
    // new pair, so that data crosses it; kMaxCount bounds the run.
    constexpr uint32_t kCount = 1500;
    constexpr uint32_t kMaxCount = 20000;
    constexpr uint32_t kEnd = 0xffffffff;  // the last datagram: both readers stop at it
    std::atomic<bool> moved{false};
    std::mutex mu;
    std::condition_variable echoed;
    std::set<uint32_t> at_b, at_a;  // guarded by mu
    uint32_t sent = 0;              // written by the sender only; read after it ends
    auto encode = [](uint32_t seq) {
      std::vector<uint8_t> out(64, 0x5a);
      for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
      return out;
    };
    auto decode = [](std::span<const uint8_t> in) {
      uint32_t seq = 0;
      for (int i = 0; i < 4; ++i) seq = seq << 8 | in[i];
      return seq;
    };
    // b echoes every datagram; both readers end at the last one or a deadline.
    auto b_reader = std::async(std::launch::async, [&] {
      std::vector<uint8_t> buf(256);
      b.conn->SetReadDeadline(net::DeadlineIn(seconds(120)));
      while (true) {
        auto n = b.conn->Read(buf);
        if (!n) return;
        const uint32_t seq = decode(buf);
        if (seq != kEnd) {
          std::lock_guard lock(mu);
          at_b.insert(seq);
        }
        (void)b.conn->Write(std::span<const uint8_t>(buf.data(), *n));
        if (seq == kEnd) return;
      }
    });
    auto a_reader = std::async(std::launch::async, [&] {
      std::vector<uint8_t> buf(256);
      a.conn->SetReadDeadline(net::DeadlineIn(seconds(120)));
      while (true) {
        auto n = a.conn->Read(buf);
        if (!n) return;
        const uint32_t seq = decode(buf);
        if (seq == kEnd) return;
        std::lock_guard lock(mu);
        at_a.insert(seq);
        echoed.notify_all();
      }
    });
    std::atomic<uint32_t> progress{0};
    auto sender = std::async(std::launch::async, [&] {
      for (uint32_t seq = 0; seq < kMaxCount && (seq < kCount || !moved.load()); ++seq) {
        auto bytes = encode(seq);
        auto n = a.conn->Write(bytes);
        EXPECT_TRUE(n.has_value() && *n == bytes.size()) << seq;
        sent = seq + 1;
        progress = sent;
        std::unique_lock lock(mu);
        if (!echoed.wait_for(lock, seconds(10), [&] { return at_a.contains(seq); })) {
          ADD_FAILURE() << "datagram " << seq << " did not come back";
          break;
        }
        lock.unlock();
        std::this_thread::sleep_for(milliseconds(3));
      }
      (void)a.conn->Write(encode(kEnd));
    });
    // Ends the run at kCount also when a check below returns early.
    struct Moved {
      std::atomic<bool>& flag;
      ~Moved() { flag = true; }
    } moved_at_exit{moved};

    ASSERT_TRUE(Eventually([&] { return progress.load() >= 200; }));
    ASSERT_TRUE(a.agent->Restart("", "").ok());
    ASSERT_TRUE(b.agent->Restart("", "").ok());
    EXPECT_TRUE(a.agent->hasRetainedRelay());
    EXPECT_TRUE(b.agent->hasRetainedRelay());
    ASSERT_NO_FATAL_FAILURE(Renegotiate(a, b));

    // Each side selects a new-generation pair, then drops the old one.
    for (RelaySide* s : {&a, &b}) {
      const auto old = s == &a ? old_a : old_b;
      EXPECT_TRUE(Eventually([&] {
        auto now = s->agent->getSelectedPair();
        return now && now != old && !s->agent->hasRetainedRelay();
      })) << (s == &a ? "a" : "b");
      EXPECT_TRUE(old->Local->contextDone());
    }
    moved = true;
    sender.get();
    b_reader.get();
    a_reader.get();
    EXPECT_GE(sent, kCount);
    EXPECT_EQ(at_b.size(), sent);
    EXPECT_EQ(at_a.size(), sent);

    for (RelaySide* s : {&a, &b}) {
      EXPECT_EQ(StateKinds(*s->net), (std::vector<std::string>{"ice_Checking", "ice_Connected"}));
      EXPECT_GT(s->net->Count("binding_queued"), 0u);
      EXPECT_EQ(s->net->Count("binding_queue_full"), 0u);
      EXPECT_TRUE(s->agent->NativePathSnapshot().Certain);
      EXPECT_EQ(s->agent->NativePathSnapshot().Generation, 2u);
    }
    a.agent->Close();
    b.agent->Close();
  }));
}

struct Credentials {
  std::string ufrag, pwd;
};

stun::Message Check(const std::string& username, const std::string& pwd, std::optional<stun::Role> role) {
  stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest}, *stun::NewTransactionId());
  stun::AddText(m, stun::kAttrUsername, username);
  if (role) stun::AttrControl{*role, 42}.AddTo(m);
  stun::PriorityAttr{100}.AddTo(m);
  stun::AddMessageIntegrity(m, stun::ShortTermKey(pwd));
  stun::AddFingerprint(m);
  return m;
}

// After both restart (no new credentials exchanged), the retained path of a
// is probed every keepalive interval and answered by b's retained path;
// checks sent to a's retained candidate are answered only with the old
// generation's credentials and a role other than a's own.
TEST(RetainedRelayTest, RetainedPathAnswersOnlyTheOldGeneration) {
  SKIP_WITHOUT_NAMESPACES();
  RelayWorld world;
  ASSERT_TRUE(world.topo);
  ASSERT_FALSE(world.topo->RunIn("a", [&] {
    RelaySide a = world.Make(true), b = world.Make(true);
    ASSERT_NO_FATAL_FAILURE(RelayConnect(a, b));
    auto creds = [](RelaySide& s) {
      auto [ufrag, pwd] = *s.agent->GetLocalUserCredentials();
      return Credentials{ufrag, pwd};
    };
    const Credentials a_old = creds(a), b_old = creds(b);
    ASSERT_TRUE(a.agent->Restart("", "").ok());
    ASSERT_TRUE(b.agent->Restart("", "").ok());
    const Credentials a_new = creds(a), b_new = creds(b);
    const auto a_path = a.agent->getSelectedPair();
    const auto b_path = b.agent->getSelectedPair();
    ASSERT_TRUE(a.agent->checkingRelayReplacement() && b.agent->checkingRelayReplacement());

    // Probes at the first pass and then every 2 s, each answered.
    const uint64_t requests = a_path->RequestsSent(), responses = a_path->ResponsesReceived();
    ASSERT_TRUE(Eventually([&] { return a_path->RequestsSent() >= requests + 2; }, seconds(8)));
    ASSERT_TRUE(Eventually([&] { return a_path->ResponsesReceived() >= responses + 2; }, seconds(8)));

    // From here b's inbound STUN is only recorded.
    std::mutex mu;
    std::vector<stun::Message> answers;
    ASSERT_TRUE(b.agent->run(Context::Background(), [&] {
      b.agent->stunTap = [&](const stun::Message& m, const std::shared_ptr<Candidate>&, const net::Addr&) {
        if (m.type().cls != stun::Class::kSuccessResponse) return;
        std::lock_guard lock(mu);
        answers.push_back(m);
      };
    }).ok());

    struct Case {
      const char* name;
      stun::Message check;
      bool answered;
    };
    const std::string old_name = a_old.ufrag + ":" + b_old.ufrag;
    const Case cases[] = {
        {"new credentials", Check(a_new.ufrag + ":" + b_new.ufrag, a_new.pwd, stun::Role::kControlled), false},
        {"old name, new key", Check(old_name, a_new.pwd, stun::Role::kControlled), false},
        {"reversed name", Check(b_old.ufrag + ":" + a_old.ufrag, a_old.pwd, stun::Role::kControlled), false},
        {"a's own role", Check(old_name, a_old.pwd, stun::Role::kControlling), false},
        {"old credentials, no role", Check(old_name, a_old.pwd, std::nullopt), true},
        {"old credentials", Check(old_name, a_old.pwd, stun::Role::kControlled), true},
    };
    // Sent in order on one path; the last answer marks every check handled.
    for (const Case& c : cases) {
      ASSERT_TRUE(b_path->Local->writeTo(c.check.bytes(), *b_path->Remote).has_value());
    }
    const stun::TransactionId last = cases[std::size(cases) - 1].check.transaction_id();
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return std::any_of(answers.begin(), answers.end(),
                         [&](const stun::Message& m) { return m.transaction_id() == last; });
    }));
    a.agent->Close();
    b.agent->Close();
    std::lock_guard lock(mu);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto it = std::find_if(answers.begin(), answers.end(), [&](const stun::Message& m) {
        return m.transaction_id() == c.check.transaction_id();
      });
      EXPECT_EQ(it != answers.end(), c.answered);
      if (it != answers.end()) EXPECT_FALSE(stun::CheckMessageIntegrity(*it, stun::ShortTermKey(a_old.pwd)));
    }
  }));
}

// While the writer of a's retained relay is held in a write, sixteen
// messages wait and the seventeenth is dropped; closing then cancels what
// still waits.
TEST(RetainedRelayTest, RestartSenderQueueHoldsSixteen) {
  SKIP_WITHOUT_NAMESPACES();
  RelayWorld world;
  ASSERT_TRUE(world.topo);
  ASSERT_FALSE(world.topo->RunIn("a", [&] {
    // One probe each way right after the restart, then none for an hour.
    RelaySide a = world.Make(true, std::chrono::hours(1)), b = world.Make(true, std::chrono::hours(1));
    ASSERT_NO_FATAL_FAILURE(RelayConnect(a, b));
    const auto path = a.agent->getSelectedPair();
    const auto b_path = b.agent->getSelectedPair();
    const uint64_t a_answered = path->ResponsesReceived(), b_answered = b_path->ResponsesReceived();
    ASSERT_TRUE(a.agent->Restart("", "").ok());
    ASSERT_TRUE(b.agent->Restart("", "").ok());
    ASSERT_TRUE(a.agent->checkingRelayReplacement());
    // Both probes answered: nothing else goes through a's sender now.
    ASSERT_TRUE(Eventually([&] {
      return path->ResponsesReceived() > a_answered && b_path->ResponsesReceived() > b_answered;
    }));

    stun::Message indication(stun::MessageType{stun::Method::kBinding, stun::Class::kIndication},
                             *stun::NewTransactionId());
    stun::AddFingerprint(indication);
    auto send = [&](int count) {
      ASSERT_TRUE(a.agent->run(Context::Background(), [&] {
        for (int i = 0; i < count; ++i) a.agent->sendSTUN(indication, path->Local, path->Remote);
      }).ok());
    };
    a.net->Hold(path->Local.get());
    const size_t before_first = a.net->Events().size();
    send(1);
    ASSERT_TRUE(a.net->WaitHeld());
    const size_t mark = a.net->Events().size();
    send(17);
    // The path's other STUN goes through the sender as well (the answer to a
    // request of b's that was still on its way at the restart, on a loaded
    // machine), before or among the indications, and takes a place of
    // theirs. So the indications are counted by what became of each, and
    // the queue by the sixteen that the close cancels below.
    const std::vector<PathEvent> events = a.net->Events();
    size_t indications = 0, dropped = 0;
    for (size_t i = before_first; i < events.size(); ++i) {
      const PathEvent& e = events[i];
      const bool full = e.Kind == "binding_queue_full";
      if ((e.Kind != "binding_queued" && !full) || e.BindingClass != stun::Class::kIndication) continue;
      ++indications;
      if (!full) continue;
      ++dropped;
      EXPECT_GE(i, mark) << "the first indication went into the queue";
      EXPECT_EQ(e.Local, path->Local);
      EXPECT_EQ(e.Remote, path->Remote);
    }
    EXPECT_EQ(indications, 18u) << "each indication was queued or dropped";
    EXPECT_GE(dropped, 1u) << "the queue was full";

    // Close releases the path: the candidate closes while the writer is
    // held, so the sixteen waiting messages are cancelled, not written.
    auto closing = std::async(std::launch::async, [&] { a.agent->Close(); });
    ASSERT_TRUE(Eventually([&] { return path->Local->contextDone(); }));
    const size_t written = a.net->Count("binding_written");
    a.net->Open();
    closing.get();
    EXPECT_EQ(a.net->Count("binding_cancelled"), 16u);
    EXPECT_EQ(a.net->Count("binding_written"), written);
    b.agent->Close();
  }));
}

}  // namespace
}  // namespace brindlex::ice
