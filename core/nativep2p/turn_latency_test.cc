/*
 * Drives a measurer through its public calls on a simulated clock and checks the rounds it starts,
 * the summaries it answers and the cache file it leaves. FakeTime supplies clock and timers and
 * logs the rounds, and FakeNodes supplies the round trips, so expected times are exact sums of the
 * delays. Advancing the clock fires timers on the calling thread, then waits for the rounds, which
 * run on the measurer's own tasks. To look inside a running round, a test holds it with Gate and
 * advances from a second thread. The network watch alone runs in real time.
 */
#include "core/nativep2p/turn_latency.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

namespace brindlex::nativep2p {
namespace {

using namespace std::chrono_literals;
using protocol::P2PTurnNodeAddresses;
using protocol::P2PTurnRTTSample;

const std::string kAccountA(32, 'a');
const std::string kAccountB(32, 'b');
const P2PTurnNodeAddresses kNodeA{kAccountA, {"turn:a.test"}};
const P2PTurnNodeAddresses kNodeB{kAccountB, {"turn:b.test"}};
constexpr int64_t kWallStart = 1700000000;
constexpr auto kWait = 30s;  // bound of every wait for the measurer's threads

// A clock that moves only when the test says so, with timers that fire
// (on the test's thread) when the clock passes their time; and the rounds
// the measurer starts and finishes.
class FakeTime {
 public:
  // Stop and AdvanceTo both clear pending under the owner's lock, so a timer is either stopped or
  // fired, and Stop answers true at most once. Timers that are done stay in the owner's list and
  // are skipped by this flag.
  struct Timer : turnTimer {
    Duration due;
    std::function<void()> callback;
    bool pending = true;  // guarded by FakeTime::mu_
    FakeTime* owner = nullptr;
    bool Stop() override {
      std::lock_guard<std::mutex> lock(owner->mu_);
      return std::exchange(pending, false);
    }
  };

  // The hooks capture this object, so it must outlive the measurer's use of them. They lock mu_
  // themselves and must be called with it free.
  TurnLatencyHooks Hooks() {
    TurnLatencyHooks hooks;
    hooks.now = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      // Both clocks advance by the same now_ but start from different points, so mixing them up
      // gives a plainly wrong time.
      return turnInstant{std::chrono::steady_clock::time_point(1000h + now_),
                         std::chrono::system_clock::time_point(std::chrono::seconds(kWallStart) + now_)};
    };
    hooks.after = [this](Duration d, std::function<void()> callback) -> std::shared_ptr<turnTimer> {
      auto timer = std::make_shared<Timer>();
      timer->owner = this;
      timer->callback = std::move(callback);
      std::lock_guard<std::mutex> lock(mu_);
      timer->due = now_ + d;
      timers_.push_back(timer);
      return timer;
    };
    hooks.refresh = [this] { return refresh; };
    // The simulated clock does not cover the pause between samples, so a gap above zero would cost
    // real time.
    hooks.gap = Duration::zero();
    hooks.round_started = [this](const std::vector<std::string>& keys) {
      std::lock_guard<std::mutex> lock(mu_);
      // The log grows on the timer's task, so a round is already counted when the callback returns
      // and WaitRoundsFinished cannot miss it.
      rounds_.push_back({std::chrono::duration_cast<std::chrono::seconds>(now_).count(), keys});
    };
    hooks.round_finished = [this](const std::vector<std::string>&) {
      std::lock_guard<std::mutex> lock(mu_);
      ++finished_;
      changed_.notify_all();
    };
    return hooks;
  }

  // Moves the clock to t (seconds from the start), firing every timer due
  // on the way in time order and waiting for each round it starts to end.
  void AdvanceTo(int64_t t) {
    const Duration target = std::chrono::seconds(t);
    for (;;) {
      std::shared_ptr<Timer> next;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // The scan starts afresh after each callback, because a callback can arm new timers or
        // stop pending ones. The strict comparison lets the timer armed first win a tie.
        for (const auto& timer : timers_) {
          if (timer->pending && timer->due <= target && (!next || timer->due < next->due)) next = timer;
        }
        if (!next) {
          now_ = target;
          return;
        }
        // The callback sees the timer's own due time, so a 60 s timer armed during the callback at
        // 33 is due at 93. The max keeps the clock from running backwards for a timer that was due
        // before now_.
        now_ = std::max(now_, next->due);
        next->pending = false;
      }
      // Runs with mu_ released, since the callback reads the clock and arms timers through hooks
      // that lock it.
      next->callback();
      WaitRoundsFinished();
    }
  }

  // Comparing the two counts lets this return at once when a callback started no round. Dropped
  // rounds count as finished too. A timeout fails the test but returns from this function only, so
  // the caller goes on.
  void WaitRoundsFinished() {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, kWait, [this] { return finished_ == rounds_.size(); }));
  }

  struct Round {
    int64_t at;
    std::vector<std::string> keys;
    friend bool operator==(const Round&, const Round&) = default;
  };
  std::vector<Round> Rounds() {
    std::lock_guard<std::mutex> lock(mu_);
    return rounds_;
  }
  // The time of the pending refresh timer: the latest-due pending timer
  // other than round timers is not tracked apart, so tests read all.
  std::vector<int64_t> PendingDue() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int64_t> due;
    for (const auto& timer : timers_) {
      if (timer->pending) due.push_back(std::chrono::duration_cast<std::chrono::seconds>(timer->due).count());
    }
    return due;
  }

  Duration refresh = 900s;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Duration now_{0};                              // guarded by mu_
  std::vector<std::shared_ptr<Timer>> timers_;   // guarded by mu_
  std::vector<Round> rounds_;                    // guarded by mu_
  size_t finished_ = 0;                          // guarded by mu_
};

// Answers every sample with the node's current script: a round trip, or a
// failure for 0.
class FakeNodes {
 public:
  turnSample Sampler() {
    return [this](const Context&, const turnEndpoint& endpoint) -> Result<Duration> {
      std::lock_guard<std::mutex> lock(mu_);
      // A host without a script is inserted with 0 and so fails as well. Keys are bare hosts,
      // without the "turn:" of the address.
      const int64_t ms = rtt_[endpoint.host];
      if (ms == 0) return Fail(NewError("no answer"));
      return std::chrono::milliseconds(ms);
    };
  }
  void Set(const std::string& host, int64_t ms) {
    std::lock_guard<std::mutex> lock(mu_);
    rtt_[host] = ms;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> rtt_;  // guarded by mu_
};

class TurnLatencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into this array, so it cannot be a pointer to a literal.
    char pattern[] = "/tmp/turn-latency-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    nodes_.Set("a.test", 12);
    nodes_.Set("b.test", 20);
  }
  void TearDown() override {
    // Close waits for a running round, which could otherwise still write its cache file while the
    // directory is being removed.
    if (measurer_) (void)measurer_->Close(false);
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<TurnLatency> Open(TurnLatencyHooks hooks) {
    // Tests that hold samples bring their own sampler, usually a Gate around the one from nodes_.
    if (!hooks.sample) hooks.sample = nodes_.Sampler();
    measurer_ = NewTurnLatency(dir_, "desktop", scope_, [this] { ++updates_; },
                               [this](const Error& err) {
                                 std::lock_guard<std::mutex> lock(mu_);
                                 errors_.push_back(err.text());
                               },
                               std::move(hooks));
    return measurer_;
  }
  std::string Path() const { return turnCachePath(dir_, "desktop", scope_); }
  // A file that cannot be read counts as no records, so at() on the result throws for a key that
  // was never written.
  turnLatencyRecords Cached() const { return readTurnCache(Path()).value_or(turnLatencyRecords{}); }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

  std::string dir_;
  const PreferenceScope scope_{"acct", "https://cloud.example", "desktop"};
  FakeTime time_;
  FakeNodes nodes_;
  std::shared_ptr<TurnLatency> measurer_;
  // Atomic because updates can arrive from a round's task while the test thread polls the count.
  std::atomic<int> updates_{0};
  std::mutex mu_;
  std::vector<std::string> errors_;  // guarded by mu_
};

using Round = FakeTime::Round;

TEST_F(TurnLatencyTest, RoundsAfterNodesNetworkChangeRelayFailureAndRefresh) {
  auto m = Open(time_.Hooks());
  m->SetNodes({kNodeA, kNodeB});
  m->SetOnline(true);
  // A summary in the same breath holds only cached records: none yet.
  EXPECT_EQ(m->Summary(), (std::pair<protocol::P2PTurnRTTSummary, bool>{{}, false}));
  time_.AdvanceTo(30);
  m->NetworkChanged();
  time_.AdvanceTo(50);
  m->RelayFailed();
  time_.AdvanceTo(700);
  // Going online at 0 gives the round at 1. The network change at 30 gives 33, although only 32 s
  // have passed since the last round. The relay failure at 50 has to wait for the minute after 33,
  // which ends at 93.
  EXPECT_EQ(time_.Rounds(), (std::vector<Round>{{1, {kAccountA, kAccountB}}, {33, {kAccountA, kAccountB}}, {93, {kAccountA, kAccountB}}}));
  time_.AdvanceTo(1000);
  // The refresh counts from time 0. Had the round at 93 restarted the 900 s, the last round would
  // be at 993.
  EXPECT_EQ(time_.Rounds().back(), (Round{900, {kAccountA, kAccountB}}));
  // The age is the clock minus the measurement: 1000 - 900 = 100 s.
  EXPECT_EQ(m->Summary().first, (protocol::P2PTurnRTTSummary{{kAccountA, 12, true, 100}, {kAccountB, 20, true, 100}}));
  EXPECT_EQ(Cached().at(kAccountA), (turnLatencyRecord{.RTT = 12, .Transport = "udp", .Measured = kWallStart + 900}));
}

TEST_F(TurnLatencyTest, NodesThatComeDueAtDifferentTimesAreStaggered) {
  auto m = Open(time_.Hooks());
  m->SetNodes({kNodeA});
  m->SetOnline(true);
  time_.AdvanceTo(30);
  m->SetNodes({kNodeA, kNodeB});
  time_.AdvanceTo(160);
  // At 31 node A was measured only 30 s ago, so B goes alone and A follows at 1 + 60 = 61. From
  // then on one node is always less than a minute old when the other comes due, so they alternate
  // every 30 s.
  EXPECT_EQ(time_.Rounds(), (std::vector<Round>{{1, {kAccountA}}, {31, {kAccountB}}, {61, {kAccountA}}, {91, {kAccountB}}, {121, {kAccountA}},
                                                 {151, {kAccountB}}}));
  // Offline clears the pending measurement; online again takes both at once.
  m->SetOnline(false);
  time_.AdvanceTo(400);
  EXPECT_EQ(time_.Rounds().size(), 6u);
  m->SetOnline(true);
  time_.AdvanceTo(600);
  EXPECT_EQ(time_.Rounds().size(), 7u);
  // By 401 the last measurements, at 121 and 151, are both over a minute old, so one round takes
  // both nodes and leaves none to follow.
  EXPECT_EQ(time_.Rounds().back(), (Round{401, {kAccountA, kAccountB}}));
}

TEST_F(TurnLatencyTest, InputsThatScheduleNothing) {
  auto m = Open(time_.Hooks());
  int hook_calls = 0;
  m->setNetworkChangedHook([&] { ++hook_calls; });
  m->SetNodes({kNodeA, kNodeB});
  m->NetworkChanged();  // offline: only the hook
  m->RelayFailed();
  time_.AdvanceTo(100);
  EXPECT_TRUE(time_.Rounds().empty());
  EXPECT_EQ(hook_calls, 1);

  m->SetOnline(true);
  time_.AdvanceTo(102);
  m->SetNodes({kNodeA, kNodeB});  // equal: no new round
  m->RelayFailed();               // no probe until 60 s after the selection
  time_.AdvanceTo(150);
  EXPECT_EQ(time_.Rounds(), (std::vector<Round>{{101, {kAccountA, kAccountB}}}));
  time_.AdvanceTo(165);
  // The relay failure at 102 is held until 101 + 60 = 161. The equal node list adds no round of
  // its own at 103.
  EXPECT_EQ(time_.Rounds().back(), (Round{161, {kAccountA, kAccountB}}));
  m->NetworkChanged();  // probes every node, however recent
  time_.AdvanceTo(170);
  // This is 165 + 3, just 7 s after the previous round.
  EXPECT_EQ(time_.Rounds().back(), (Round{168, {kAccountA, kAccountB}}));
  m->SetNodes({kNodeB, kNodeA});  // another order is a change
  time_.AdvanceTo(300);
  // The change at 170 would be due at 171, but both nodes were measured at 168, so the round waits
  // until 228. Its keys follow the new node order.
  EXPECT_EQ(time_.Rounds().back(), (Round{228, {kAccountB, kAccountA}}));
  EXPECT_EQ(time_.Rounds().size(), 4u);
  EXPECT_EQ(hook_calls, 2);

  ASSERT_FALSE(m->Close(false));
  // After Close even the hook stays silent, unlike in the offline case above, and going online
  // again schedules nothing.
  m->NetworkChanged();
  m->SetOnline(false);
  m->SetOnline(true);
  time_.AdvanceTo(1000);
  EXPECT_EQ(hook_calls, 2);
  EXPECT_EQ(time_.Rounds().size(), 4u);
  EXPECT_TRUE(std::filesystem::exists(Path()));
}

TEST_F(TurnLatencyTest, FailuresBackOff) {
  // Moves the refresh far beyond the last step at 1806, so only the network changes start rounds
  // after the first.
  time_.refresh = 100000s;
  auto m = Open(time_.Hooks());
  m->SetNodes({kNodeA});
  m->SetOnline(true);
  time_.AdvanceTo(2);
  nodes_.Set("a.test", 0);
  struct Step {
    int64_t change_at;  // a network change, so a round 3 s later
    int64_t want_failures;
    int64_t want_cooldown;  // from the start
  };
  // The cooldown is the round's time plus 120, 300 and then 600 s: 13 + 120 = 133, 143 + 300 =
  // 443, 453 + 600 = 1053. The fourth failure stays at count 3 and 600 s, giving 1063 + 600 =
  // 1663. Each change comes after the previous cooldown has ended.
  for (const Step& step : std::vector<Step>{{10, 1, 133}, {140, 2, 443}, {450, 3, 1053}, {1060, 3, 1663}}) {
    time_.AdvanceTo(step.change_at);
    m->NetworkChanged();
    time_.AdvanceTo(step.change_at + 4);
    const turnLatencyRecord record = Cached().at(kAccountA);
    EXPECT_EQ(record.Failures, step.want_failures) << step.change_at;
    EXPECT_EQ(record.Cooldown, kWallStart + step.want_cooldown) << step.change_at;
    // A failure keeps the last good round trip in the record, while the summary below hides it
    // during the cooldown.
    EXPECT_EQ(record.RTT, 12);
    EXPECT_EQ(m->Summary().first, (protocol::P2PTurnRTTSummary{{kAccountA, 0, false, 0}})) << step.change_at;
  }
  // After the first back-off the old round trip comes back with its age.
  time_.AdvanceTo(1663);
  // At 1663 the last cooldown has just ended. The round trip dates from the first round at 1, so
  // its age is 1662 s.
  EXPECT_EQ(m->Summary().first, (protocol::P2PTurnRTTSummary{{kAccountA, 12, true, 1662}}));
  time_.AdvanceTo(1802);
  // The measurement is now 1801 s old and is no longer reported, though no cooldown is running.
  EXPECT_EQ(m->Summary().first, protocol::P2PTurnRTTSummary{});
  nodes_.Set("a.test", 7);
  m->NetworkChanged();
  time_.AdvanceTo(1806);
  // The whole record is compared, so this also checks that one success puts the failure count and
  // cooldown back to their defaults.
  EXPECT_EQ(Cached().at(kAccountA), (turnLatencyRecord{.RTT = 7, .Transport = "udp", .Measured = kWallStart + 1805}));
}

// A sampler that holds every sample after the first n until the gate opens
// or its context ends.
class Gate {
 public:
  // The count runs over all nodes and rounds that use this sampler, not per round. The inner
  // sampler is called without the lock, after the hold has ended.
  turnSample Sampler(turnSample inner, int n) {
    return [this, inner = std::move(inner), n](const Context& ctx, const turnEndpoint& endpoint) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        // The wait below wakes every 5 ms because the end of a context does not signal changed_.
        // Once held_ is set it stays set, so WaitHeld cannot miss a hold that began earlier.
        if (++calls_ > n) {
          held_ = true;
          changed_.notify_all();
          while (!open_ && !ctx.Done()) changed_.wait_for(lock, 5ms);
        }
      }
      return inner(ctx, endpoint);
    };
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, kWait, [this] { return held_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int calls_ = 0;      // guarded by mu_
  bool held_ = false;  // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

TEST_F(TurnLatencyTest, EarlyValuesOnlyWithoutAFreshRecord) {
  Gate gate;
  TurnLatencyHooks hooks = time_.Hooks();
  // Two samples are enough for an early value, and holding the third keeps the round running while
  // the test looks at it.
  hooks.sample = gate.Sampler(nodes_.Sampler(), 2);
  auto m = Open(std::move(hooks));
  m->SetNodes({kNodeA});
  m->SetOnline(true);
  // AdvanceTo blocks until the round has finished, so it needs a thread of its own while the gate
  // is shut.
  std::thread advance([&] { time_.AdvanceTo(1); });
  ASSERT_TRUE(gate.WaitHeld());
  // The early value may be published after the gate reports a held sample, so this polls for it,
  // for up to 3000 times 10 ms.
  for (int i = 0; i < 3000 && updates_ == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m->Summary(), (std::pair<protocol::P2PTurnRTTSummary, bool>{{{kAccountA, 12, true, 0}}, true}));
  gate.Open();
  advance.join();
  EXPECT_EQ(m->Summary(), (std::pair<protocol::P2PTurnRTTSummary, bool>{{{kAccountA, 12, true, 0}}, false}));
  // One update came from the early value and one from the recorded round.
  EXPECT_EQ(updates_, 2);
}

TEST_F(TurnLatencyTest, AFreshRecordAnywherePublishesNothingEarly) {
  // Only B has a record, 1000 s old at the start, yet it also suppresses the early value of A,
  // which has none.
  ASSERT_FALSE(writeTurnCache(Path(), {{kAccountB, {.RTT = 30, .Transport = "tcp", .Measured = kWallStart - 1000}}}));
  auto m = Open(time_.Hooks());
  m->SetNodes({kNodeA, kNodeB});
  m->SetOnline(true);
  EXPECT_EQ(m->Summary().first, (protocol::P2PTurnRTTSummary{{kAccountB, 30, true, 1000}}));
  time_.AdvanceTo(5);
  EXPECT_EQ(updates_, 1);  // the recorded round only
  EXPECT_EQ(m->Summary().first, (protocol::P2PTurnRTTSummary{{kAccountA, 12, true, 4}, {kAccountB, 20, true, 4}}));
}

TEST_F(TurnLatencyTest, NodeChangeDuringARoundDropsItsResults) {
  Gate gate;
  TurnLatencyHooks hooks = time_.Hooks();
  hooks.sample = gate.Sampler(nodes_.Sampler(), 2);
  auto m = Open(std::move(hooks));
  m->SetNodes({kNodeA});
  m->SetOnline(true);
  std::thread advance([&] { time_.AdvanceTo(1); });
  ASSERT_TRUE(gate.WaitHeld());
  // Waits until an early value is out, so that the node change has something to withdraw.
  for (int i = 0; i < 3000 && updates_ == 0; ++i) std::this_thread::sleep_for(10ms);
  m->SetNodes({kNodeA, kNodeB});
  EXPECT_EQ(m->Summary(), (std::pair<protocol::P2PTurnRTTSummary, bool>{{}, false}));
  gate.Open();
  advance.join();
  // The finished round belonged to the old node list, so nothing was recorded and no file was
  // written.
  EXPECT_FALSE(std::filesystem::exists(Path()));
  EXPECT_EQ(m->Summary().first, protocol::P2PTurnRTTSummary{});
  // The next round starts once the dropped one has ended; A keeps its
  // selection time, so only B is due at once.
  time_.AdvanceTo(70);
  // The change at 1 is due at 2. A was selected at 1 and waits until 61, and B comes round again
  // at 2 + 60 = 62.
  EXPECT_EQ(time_.Rounds(), (std::vector<Round>{{1, {kAccountA}}, {2, {kAccountB}}, {61, {kAccountA}}, {62, {kAccountB}}}));
}

TEST_F(TurnLatencyTest, PrunesToTheNewestRecords) {
  turnLatencyRecords seeded;
  auto key = [](int i) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", i);
    return std::string(text);
  };
  // With the two measured nodes the 63 seeded records make 65, one over the limit of 64, so
  // exactly one has to go.
  for (int i = 0; i < 63; ++i) {
    // Keys 0 and 1 share the oldest time; 2 is the oldest measurement but
    // its cooldown is recent.
    const int64_t measured = i < 2 ? 100 : i == 2 ? 50 : 200 + i;
    seeded[key(i)] = {.RTT = 5, .Transport = "udp", .Measured = measured, .Cooldown = i == 2 ? 300 : 0};
  }
  ASSERT_FALSE(writeTurnCache(Path(), seeded));
  auto m = Open(time_.Hooks());
  m->SetNodes({kNodeA, kNodeB});
  m->SetOnline(true);
  time_.AdvanceTo(2);
  const turnLatencyRecords cached = Cached();
  EXPECT_EQ(cached.size(), 64u);
  // Keys 0 and 1 tie at 100, and the smaller key is dropped.
  EXPECT_FALSE(cached.contains(key(0)));
  EXPECT_TRUE(cached.contains(key(1)));
  // The later of measurement and cooldown decides, so this record ranks at 300 and not at 50.
  EXPECT_TRUE(cached.contains(key(2)));
  EXPECT_TRUE(cached.contains(kAccountA));
  EXPECT_TRUE(cached.contains(kAccountB));
}

TEST_F(TurnLatencyTest, CacheFileProblemsAreReportedAndReplaced) {
  ASSERT_FALSE(writeTurnCache(Path(), {{kAccountA, {.RTT = 30, .Transport = "tcp", .Measured = kWallStart}}}));
  // Permissions for group and others make the reader reject the file, although its content is
  // valid and fresh.
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
  auto m = Open(time_.Hooks());
  EXPECT_EQ(Errors(), std::vector<std::string>{"native P2P preferences are not private"});
  m->SetNodes({kNodeA});
  // The 30 ms record in the rejected file must not show up here.
  EXPECT_EQ(m->Summary().first, protocol::P2PTurnRTTSummary{});
  m->SetOnline(true);
  time_.AdvanceTo(2);
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The round replaces the file's mode along with its content, so the next start can read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Cached().at(kAccountA).RTT, 12);
}

TEST_F(TurnLatencyTest, CloseWaitsForTheRoundAndForgetRemovesTheFile) {
  for (bool forget : {false, true}) {
    Gate gate;
    FakeTime time;
    TurnLatencyHooks hooks = time.Hooks();
    // The first 12 samples pass, enough for round 1 to finish, and a sample of the second round is
    // then held.
    hooks.sample = gate.Sampler(nodes_.Sampler(), 12);
    auto m = Open(std::move(hooks));
    m->SetNodes({kNodeA});
    m->SetOnline(true);
    std::thread advance([&] { time.AdvanceTo(1); });  // round 1 writes the file
    advance.join();
    m->NetworkChanged();
    std::thread second([&] { time.AdvanceTo(5); });
    ASSERT_TRUE(gate.WaitHeld());
    // The gate is never opened, so the held sample ends only because Close ends its context.
    // Without that, Close would wait for the round forever.
    EXPECT_FALSE(m->Close(forget));
    second.join();
    EXPECT_EQ(std::filesystem::exists(Path()), !forget) << forget;
    // A plain Close leaves the summary readable, while forgetting empties it together with the
    // file.
    EXPECT_EQ(m->Summary().first.empty(), forget) << forget;
    // A repeated Close succeeds too, even when the file is already gone.
    EXPECT_FALSE(m->Close(forget));
  }
}

TEST_F(TurnLatencyTest, NetworkWatchReportsChangesWhileOnline) {
  std::mutex mu;
  std::condition_variable taken;
  int fingerprints = 0;
  std::string network = "one";
  TurnLatencyHooks hooks = time_.Hooks();
  hooks.watch_period = 1ms;
  hooks.fingerprint = [&](const Context&) -> Result<std::string> {
    std::lock_guard<std::mutex> lock(mu);
    ++fingerprints;
    taken.notify_all();
    return network;
  };
  auto m = Open(std::move(hooks));
  std::atomic<int> changes{0};
  m->setNetworkChangedHook([&] { ++changes; });
  m->MonitorNetwork();
  // A second watch would remember a fingerprint of its own and could report the same change twice.
  m->MonitorNetwork();
  auto wait_fingerprints = [&](int n) {
    std::unique_lock<std::mutex> lock(mu);
    return taken.wait_for(lock, kWait, [&] { return fingerprints >= n; });
  };
  auto set_network = [&](const char* name) {
    std::lock_guard<std::mutex> lock(mu);
    network = name;
    fingerprints = 0;
  };
  // Offline: nothing is taken, so a change made meanwhile shows once online.
  m->SetOnline(true);
  // The third fingerprint is taken only after the loop has finished comparing the second, so a
  // false report would have been counted by now.
  ASSERT_TRUE(wait_fingerprints(3));
  EXPECT_EQ(changes, 0);  // the first fingerprint is only remembered
  m->SetOnline(false);
  set_network("two");
  m->SetOnline(true);
  ASSERT_TRUE(wait_fingerprints(3));
  EXPECT_EQ(changes, 1);
  // Ends the watch task, whose fingerprint callback uses the locals above by reference.
  EXPECT_FALSE(m->Close(false));
}

}  // namespace
}  // namespace brindlex::nativep2p
