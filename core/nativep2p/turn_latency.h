// The TURN latency measurer of one preference scope: measures the TURN nodes
// the page names in rounds that timers schedule, keeps one record per node
// with failure back-off in the scope's cache file, and answers a summary.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/nativep2p/preference_scope.h"
#include "core/nativep2p/turn_cache.h"
#include "core/nativep2p/turn_probe.h"
#include "core/protocol/p2p_records.h"

namespace brindlex::nativep2p {

// A one-shot timer. Stop answers whether it was still pending; it never
// waits for a callback that already started.
class turnTimer {
 public:
  virtual ~turnTimer() = default;
  virtual bool Stop() = 0;
};

// A point in time on both clocks: due times compare on mono, records keep
// Unix seconds of wall.
struct turnInstant {
  std::chrono::steady_clock::time_point mono;
  std::chrono::system_clock::time_point wall;
};

// What a measurer runs on; an empty member takes the system's default.
struct TurnLatencyHooks {
  std::function<turnInstant()> now;
  // Runs the callback on a task of its own after the duration.
  std::function<std::shared_ptr<turnTimer>(Duration, std::function<void()>)> after;
  std::function<Duration()> refresh;  // default: 765 s plus up to 270 s at random
  turnSample sample;                  // default: measureTURNEndpoint
  std::optional<Duration> gap;        // default: 20 ms between samples of a node
  // The network watch's period and fingerprint (default: 2 s and
  // turnNetworkFingerprint).
  std::optional<Duration> watch_period;
  std::function<Result<std::string>(const Context&)> fingerprint;
  // Observers of rounds, for tests: the server keys of a round as it starts
  // (on the timer's task) and once it has been recorded or dropped.
  std::function<void(const std::vector<std::string>& keys)> round_started;
  std::function<void(const std::vector<std::string>& keys)> round_finished;
};

// 765 s plus a uniformly random 0 to 270 s, in nanosecond steps.
Duration turnRefreshDelay();

// Every method is thread-safe and returns promptly, except Close, which
// waits for the running round and the network watch to end. Callbacks run
// with no lock of the measurer held.
class TurnLatency : public std::enable_shared_from_this<TurnLatency> {
 public:
  using UpdateFunc = std::function<void()>;
  using ErrorFunc = std::function<void(const Error&)>;

  // Replaces the nodes (a private copy); an equal list in the same order
  // changes nothing. A change measures the nodes about 1 s later.
  void SetNodes(const std::vector<protocol::P2PTurnNodeAddresses>& nodes);
  // Allows or stops measuring.
  void SetOnline(bool online);
  // Measures every node 3 s later (while online) and calls the
  // network-changed hook (also while offline).
  void NetworkChanged();
  // Asks for a round now; each node is still measured at most once a minute.
  void RelayFailed();
  // One sample per node that has something to report, in node order, and
  // whether the summary holds provisional values of a running round.
  std::pair<protocol::P2PTurnRTTSummary, bool> Summary();
  // Starts the network watch once; it ends with Close.
  void MonitorNetwork();
  void setNetworkChangedHook(std::function<void()> hook);
  // Stops the measurer for good and waits for its tasks; with forget also
  // drops its state and removes the cache file, answering the removal's
  // failure. May be called again.
  Error Close(bool forget);

  // Use NewTurnLatency.
  TurnLatency(std::string path, UpdateFunc on_update, ErrorFunc on_error, TurnLatencyHooks hooks);

 private:
  using monoTime = std::chrono::steady_clock::time_point;

  void stopTimersLocked();
  void armLocked();
  void armRefreshLocked();
  void refreshNow();
  std::optional<monoTime> nextNormalLocked() const;
  void startRound(uint64_t id);
  void runRound(std::vector<protocol::P2PTurnNodeAddresses> nodes, uint64_t revision, bool allow_early);
  void publishEarly(uint64_t revision, const turnProbeResult& result);
  void finishRound(uint64_t revision, const std::vector<turnProbeResult>& results);
  void recordLocked(const std::vector<turnProbeResult>& results);
  bool freshRecordLocked(int64_t now_unix) const;
  std::shared_ptr<turnTimer> afterWeak(Duration delay, void (TurnLatency::*method)(uint64_t), uint64_t arg);

  const std::string path_;
  const UpdateFunc on_update_;
  const ErrorFunc on_error_;
  TurnLatencyHooks hooks_;  // every member set by the constructor
  Context ctx_;
  CancelFunc cancel_;

  // Lock order: a caller's lock (the peer owner's TURN lock) before mu_;
  // mu_ is never held while calling out, probing or waiting for tasks.
  std::mutex mu_;
  std::condition_variable idle_;  // work_ reached 0
  int work_ = 0;                  // running round and watch tasks; guarded by mu_
  std::function<void()> on_network_changed_;                   // guarded by mu_
  std::vector<protocol::P2PTurnNodeAddresses> nodes_;          // guarded by mu_
  turnLatencyRecords records_;                                 // guarded by mu_
  std::optional<std::map<std::string, turnProbeResult>> early_;  // guarded by mu_
  std::map<std::string, monoTime> last_;                       // guarded by mu_
  std::optional<monoTime> normal_due_;                         // guarded by mu_
  std::optional<monoTime> network_due_;                        // guarded by mu_
  std::shared_ptr<turnTimer> timer_;                           // guarded by mu_
  std::shared_ptr<turnTimer> keep_fresh_;                      // guarded by mu_
  uint64_t revision_ = 0;                                      // guarded by mu_
  uint64_t timer_id_ = 0;                                      // guarded by mu_
  bool active_ = false;                                        // guarded by mu_
  bool online_ = false;                                        // guarded by mu_
  bool closed_ = false;                                        // guarded by mu_
  bool watching_ = false;                                      // guarded by mu_
};

// A measurer for the scope's cache file under dir/<component>-p2p (no cache
// when dir or the scope's key is empty), offline and without nodes, with
// the records of that file. A failed read goes to on_error and leaves no
// records.
std::shared_ptr<TurnLatency> NewTurnLatency(const std::string& dir, const std::string& component,
                                            const PreferenceScope& scope, TurnLatency::UpdateFunc on_update,
                                            TurnLatency::ErrorFunc on_error, TurnLatencyHooks hooks = {});

}  // namespace brindlex::nativep2p
