/*
 * Decides when to measure the latency of a list of TURN nodes, and keeps the results in memory and
 * in the cache file. Outside events only move a due time and call armLocked, which keeps at most
 * one round timer. That timer leads to startRound, which picks the nodes, and to a thread that
 * probes them, publishes early results and ends in finishRound, which records, saves and arms
 * again. mu_ guards the shared state; update and error callbacks run without it. Close waits until
 * the round and watch threads are done.
 */
#include "core/nativep2p/turn_latency.h"

#include <algorithm>
#include <random>
#include <thread>

#include "core/base/thread.h"
#include "core/nativep2p/turn_network_watch.h"

namespace brindlex::nativep2p {

namespace {

using namespace std::chrono_literals;

// The least time between two measurements of one node; a round after a network change ignores it.
constexpr Duration kTURNNodeSpacing = 60s;
constexpr Duration kTURNFirstRoundDelay = 1s;
constexpr Duration kTURNNetworkRoundDelay = 3s;
constexpr int64_t kTURNFreshSeconds = 1800;
// The cache's decoder refuses a record with more than 3 failures, so raising this alone would make
// saved files unreadable.
constexpr int64_t kTURNMaxFailures = 3;

// A timer on a thread of its own that sleeps until the time or until Stop.
class systemTimer final : public turnTimer {
 public:
  // The detached thread shares only State, so it may outlive the timer object. Dropping the object
  // without Stop does not cancel the callback.
  systemTimer(Duration delay, std::function<void()> callback) : state_(std::make_shared<State>()) {
    StartNamedThread("brindlex-turn-timer", [state = state_, delay, callback = std::move(callback)] {
      {
        std::unique_lock<std::mutex> lock(state->mu);
        if (state->stopped_cv.wait_for(lock, delay, [&] { return state->stopped; })) return;
        // Set under the lock, but the callback runs after it is released. Stop can therefore
        // return while the callback is running, which lets callers stop a timer while holding a
        // mutex the callback needs.
        state->fired = true;
      }
      callback();
    }).detach();
  }

  // True only for the call that prevented the callback; false once it has fired or was stopped
  // before.
  bool Stop() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->fired || state_->stopped) return false;
    state_->stopped = true;
    state_->stopped_cv.notify_all();
    return true;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable stopped_cv;
    bool stopped = false;  // guarded by mu
    bool fired = false;    // guarded by mu
  };
  std::shared_ptr<State> state_;
};

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The earlier of two due times; an unset one does not count.
template <typename T>
std::optional<T> earlierTURNTime(const std::optional<T>& first, const std::optional<T>& second) {
  if (!first) return second;
  if (second && *second < *first) return second;
  return first;
}

int64_t turnBackoffSeconds(int64_t failures) {
  if (failures <= 1) return 120;
  if (failures == 2) return 300;
  return 600;
}

std::vector<std::string> keysOf(const std::vector<protocol::P2PTurnNodeAddresses>& nodes) {
  std::vector<std::string> keys;
  for (const auto& node : nodes) keys.push_back(node.server_key);
  return keys;
}

}  // namespace

// Gives 765 s to 1035 s, at random so that clients do not measure in step. Even the longest delay
// is below the 1800 s for which a result counts as fresh. The generator is per thread and needs no
// lock.
Duration turnRefreshDelay() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<int64_t> spread(0, std::chrono::nanoseconds(270s).count());
  return 765s + Duration(spread(random));
}

// Fills the hooks that are called without a check; round_started and round_finished may stay
// empty. An unreadable cache is reported and the measurer starts without records. That report
// comes during construction, before the caller holds the object.
TurnLatency::TurnLatency(std::string path, UpdateFunc on_update, ErrorFunc on_error, TurnLatencyHooks hooks)
    : path_(std::move(path)), on_update_(std::move(on_update)), on_error_(std::move(on_error)),
      hooks_(std::move(hooks)) {
  if (!hooks_.now) {
    // The steady clock drives due times and spacing, untouched by clock changes. Saved records
    // need the wall clock, since steady time means nothing after a restart.
    hooks_.now = [] { return turnInstant{std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; };
  }
  if (!hooks_.after) {
    hooks_.after = [](Duration delay, std::function<void()> callback) -> std::shared_ptr<turnTimer> {
      return std::make_shared<systemTimer>(delay, std::move(callback));
    };
  }
  if (!hooks_.refresh) hooks_.refresh = turnRefreshDelay;
  if (!hooks_.sample) hooks_.sample = measureTURNEndpoint;
  if (!hooks_.gap) hooks_.gap = 20ms;
  if (!hooks_.watch_period) hooks_.watch_period = kTURNWatchPeriod;
  if (!hooks_.fingerprint) hooks_.fingerprint = turnNetworkFingerprint;
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  Result<turnLatencyRecords> records = readTurnCache(path_);
  if (records) {
    records_ = std::move(*records);
  } else if (on_error_) {
    on_error_(records.error());
  }
}

std::shared_ptr<TurnLatency> NewTurnLatency(const std::string& dir, const std::string& component,
                                            const PreferenceScope& scope, TurnLatency::UpdateFunc on_update,
                                            TurnLatency::ErrorFunc on_error, TurnLatencyHooks hooks) {
  // Shared ownership is required: timers take weak references to the object, and the round and
  // watch threads take strong ones.
  return std::make_shared<TurnLatency>(turnCachePath(dir, component, scope), std::move(on_update),
                                       std::move(on_error), std::move(hooks));
}

void TurnLatency::SetNodes(const std::vector<protocol::P2PTurnNodeAddresses>& nodes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || nodes == nodes_) return;
  // A round still running for the old list carries the old revision, so its results are dropped
  // when they arrive.
  ++revision_;
  nodes_ = nodes;
  early_.reset();
  normal_due_ = hooks_.now().mono + kTURNFirstRoundDelay;
  armLocked();
}

// Going offline clears the timers and due times but does not cancel a running round, whose results
// are still recorded. Going online starts over with a first round after 1 s.
void TurnLatency::SetOnline(bool online) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || online == online_) return;
  online_ = online;
  if (!online) {
    stopTimersLocked();
    return;
  }
  normal_due_ = hooks_.now().mono + kTURNFirstRoundDelay;
  armRefreshLocked();
  armLocked();
}

void TurnLatency::NetworkChanged() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    if (online_) {
      // Each further change moves the due time, so a burst leads to one round 3 s after the last
      // change.
      network_due_ = hooks_.now().mono + kTURNNetworkRoundDelay;
      armLocked();
    }
    hook = on_network_changed_;
  }
  // Called on a copy after unlocking, so the hook may call back into this object. It runs while
  // offline too.
  if (hook) hook();
}

void TurnLatency::RelayFailed() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || !online_) return;
  // Due at once, but the spacing still holds: a node measured 20 s ago waits another 40 s.
  normal_due_ = hooks_.now().mono;
  armLocked();
}

void TurnLatency::setNetworkChangedHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  on_network_changed_ = std::move(hook);
}

// An early result of the running round wins, then a cooldown, then a fresh record; a node with
// none of these is left out. The flag tells that early results are included. A record measured at
// 1000 is still listed at 2800 with age 1800 and is gone at 2801.
std::pair<protocol::P2PTurnRTTSummary, bool> TurnLatency::Summary() {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = unixSeconds(hooks_.now().wall);
  protocol::P2PTurnRTTSummary summary;
  for (const auto& node : nodes_) {
    if (early_) {
      if (auto it = early_->find(node.server_key); it != early_->end()) {
        summary.push_back({node.server_key, it->second.rtt, true, 0});
        continue;
      }
    }
    turnLatencyRecord record;
    if (auto it = records_.find(node.server_key); it != records_.end()) record = it->second;
    // Negative if the wall clock was set back, in which case the record is not used.
    const int64_t age = now - record.Measured;
    if (now < record.Cooldown) {
      summary.push_back({node.server_key, 0, false, 0});
    } else if (record.RTT > 0 && age >= 0 && age <= kTURNFreshSeconds) {
      summary.push_back({node.server_key, record.RTT, true, static_cast<uint32_t>(age)});
    }
  }
  return {std::move(summary), early_ && !early_->empty()};
}

void TurnLatency::MonitorNetwork() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || watching_) return;
  watching_ = true;
  ++work_;
  // The thread's strong reference keeps the object alive until the watch returns, and its count in
  // work_ makes Close wait for that.
  StartNamedThread("brindlex-turn-watch", [self = shared_from_this()] {
    watchTURNNetwork(
        self->ctx_, *self->hooks_.watch_period,
        [&self] {
          std::lock_guard<std::mutex> guard(self->mu_);
          return self->online_;
        },
        [&self] { self->NetworkChanged(); }, self->hooks_.fingerprint);
    std::lock_guard<std::mutex> guard(self->mu_);
    if (--self->work_ == 0) self->idle_.notify_all();
  }).detach();
}

// Waits for the running round and its callbacks, so calling it from one of those callbacks would
// wait forever. Later rounds cannot start once closed_ is set.
Error TurnLatency::Close(bool forget) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    cancel_(Error());
    stopTimersLocked();
    if (forget) {
      nodes_.clear();
      records_.clear();
      early_.reset();
    }
    idle_.wait(lock, [this] { return work_ == 0; });
  }
  // Removal comes after the wait, and finishRound writes nothing once closed_ is set, so the file
  // does not come back.
  return forget ? removeTurnCache(path_) : Error();
}

void TurnLatency::stopTimersLocked() {
  if (timer_) timer_->Stop();
  if (keep_fresh_) keep_fresh_->Stop();
  timer_.reset();
  keep_fresh_.reset();
  // A callback that has already fired but still waits for mu_ holds the old number, and startRound
  // turns it away.
  ++timer_id_;
  normal_due_.reset();
  network_due_.reset();
}

std::shared_ptr<turnTimer> TurnLatency::afterWeak(Duration delay, void (TurnLatency::*method)(uint64_t),
                                                  uint64_t arg) {
  // The weak reference keeps a pending timer from prolonging the object's life.
  return hooks_.after(delay, [weak = weak_from_this(), method, arg] {
    if (auto self = weak.lock()) ((*self).*method)(arg);
  });
}

void TurnLatency::armRefreshLocked() {
  if (keep_fresh_) keep_fresh_->Stop();
  keep_fresh_ = hooks_.after(hooks_.refresh(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refreshNow();
  });
}

void TurnLatency::refreshNow() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || !online_) return;
  normal_due_ = hooks_.now().mono;
  armRefreshLocked();
  armLocked();
}

// The earliest time at which some node may be measured. With normal_due_ at 100, a node last
// measured at 70 is due at 130 and a new one at 100, so the result is 100.
std::optional<TurnLatency::monoTime> TurnLatency::nextNormalLocked() const {
  if (!normal_due_) return std::nullopt;
  std::optional<monoTime> next;
  for (const auto& node : nodes_) {
    monoTime due = *normal_due_;
    if (auto it = last_.find(node.server_key); it != last_.end()) due = std::max(due, it->second + kTURNNodeSpacing);
    if (!next || due < *next) next = due;
  }
  return next;
}

// Must follow each change of a due time, the node list or the online state. While a round is
// active it sets no timer; finishRound calls it again, so due times set meanwhile are not lost.
void TurnLatency::armLocked() {
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
  ++timer_id_;
  if (closed_ || !online_ || active_ || nodes_.empty()) return;
  const std::optional<monoTime> due = earlierTURNTime(nextNormalLocked(), network_due_);
  if (!due) return;
  const Duration delay = std::max<Duration>(Duration::zero(), *due - hooks_.now().mono);
  timer_ = afterWeak(delay, &TurnLatency::startRound, timer_id_);
}

// Cooldown plays no part here: a record that is recent enough counts even if the node has failed
// since.
bool TurnLatency::freshRecordLocked(int64_t now_unix) const {
  for (const auto& node : nodes_) {
    auto it = records_.find(node.server_key);
    if (it == records_.end()) continue;
    const int64_t age = now_unix - it->second.Measured;
    if (it->second.RTT > 0 && age >= 0 && age <= kTURNFreshSeconds) return true;
  }
  return false;
}

void TurnLatency::startRound(uint64_t id) {
  std::vector<protocol::P2PTurnNodeAddresses> selected;
  uint64_t revision = 0;
  bool allow_early = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !online_ || active_ || id != timer_id_) return;
    const turnInstant now = hooks_.now();
    // A round after a network change takes every node, because earlier measurements belong to the
    // old network.
    const bool network_round = network_due_ && now.mono >= *network_due_;
    for (const auto& node : nodes_) {
      auto it = last_.find(node.server_key);
      if (network_round || it == last_.end() || now.mono >= it->second + kTURNNodeSpacing) {
        // The spacing runs from the start of the round, whatever its outcome.
        last_[node.server_key] = now.mono;
        selected.push_back(node);
      }
    }
    if (network_round) network_due_.reset();
    // If some nodes were skipped, the due time stays, so that armLocked returns for them when
    // their spacing is over.
    if (selected.size() == nodes_.size()) normal_due_.reset();
    if (selected.empty()) {
      armLocked();
      return;
    }
    active_ = true;
    ++work_;
    // Early results are wanted only when no listed node has a fresh record, that is, when there is
    // nothing recent to offer.
    allow_early = !freshRecordLocked(unixSeconds(now.wall));
    revision = revision_;
  }
  if (hooks_.round_started) hooks_.round_started(keysOf(selected));
  StartNamedThread("brindlex-turn-round", [self = shared_from_this(), selected = std::move(selected), revision,
                                           allow_early]() mutable {
    self->runRound(std::move(selected), revision, allow_early);
  }).detach();
}

void TurnLatency::runRound(std::vector<protocol::P2PTurnNodeAddresses> nodes, uint64_t revision, bool allow_early) {
  const std::vector<turnProbeResult> finals =
      probeTURNNodes(ctx_, nodes, hooks_.sample, *hooks_.gap, [&](const turnProbeResult& result) {
        if (allow_early && result.rtt > 0) publishEarly(revision, result);
      });
  finishRound(revision, finals);
  if (hooks_.round_finished) hooks_.round_finished(keysOf(nodes));
  // The count drops only after the last callback, so none of them runs once Close has returned.
  std::lock_guard<std::mutex> lock(mu_);
  if (--work_ == 0) idle_.notify_all();
}

void TurnLatency::publishEarly(uint64_t revision, const turnProbeResult& result) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Early results of a replaced node list must not mix with the current one.
    if (closed_ || revision != revision_) return;
    if (!early_) early_.emplace();
    (*early_)[result.key] = result;
  }
  if (on_update_) on_update_();
}

// active_ is cleared before armLocked, which would otherwise set no timer. The file is written
// under mu_, which keeps saves in the order of the records. After a failed write the new records
// still count in memory and the update is still announced.
void TurnLatency::finishRound(uint64_t revision, const std::vector<turnProbeResult>& results) {
  Error write_error;
  bool current = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = false;
    current = !closed_ && revision == revision_;
    if (current) {
      early_.reset();
      recordLocked(results);
      write_error = writeTurnCache(path_, records_);
    }
    armLocked();
  }
  if (write_error && on_error_) on_error_(write_error);
  if (current && on_update_) on_update_();
}

// A success replaces the whole record and so clears failures and cooldown. A failure keeps the
// last good measurement, which can be listed again after the cooldown if still fresh. A second
// failure in a row at 1000 gives a cooldown until 1300; from the third on it lasts 600 s.
void TurnLatency::recordLocked(const std::vector<turnProbeResult>& results) {
  const int64_t now = unixSeconds(hooks_.now().wall);
  for (const turnProbeResult& result : results) {
    turnLatencyRecord& record = records_[result.key];
    if (result.rtt > 0) {
      record = turnLatencyRecord{.RTT = result.rtt, .Transport = result.transport, .Measured = now};
    } else {
      record.Failures = std::min(record.Failures + 1, kTURNMaxFailures);
      record.Cooldown = now + turnBackoffSeconds(record.Failures);
    }
  }
  // The decoder refuses a file with more than 64 records, so the surplus must go before the save.
  while (records_.size() > kMaxTurnCacheRecords) {
    // The oldest later-of(measured, cooldown) goes first; the map's order
    // makes the smallest key win a tie.
    auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
      return std::max(a.second.Measured, a.second.Cooldown) < std::max(b.second.Measured, b.second.Cooldown);
    });
    records_.erase(oldest);
  }
}

}  // namespace brindlex::nativep2p
