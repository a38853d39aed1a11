// The address-family phase control: it confines one ICE generation of an
// agent to one IP address family at a time. The network layer creates it,
// hands it to the agent through phaseProvider, then stages a family,
// releases it, may switch once from 4 to 6, and seals or cancels it. The
// agent consults it wherever it gathers, admits remote candidates, handles
// inbound packets and selects pairs, and reports its state back through the
// control's callback.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/ice/agent_config.h"
#include "core/ice/networktype.h"
#include "core/net/net.h"
#include "core/stun/mdns_conn.h"

namespace brindlex::ice {

class Agent;

// "ICE address-family phase is not ready": no agent is bound yet.
const Error& ErrPhaseNotReady();
// "ICE address-family phase is closed".
const Error& ErrPhaseClosed();
// "ICE address-family is not available".
const Error& ErrPhaseBadFamily();
// "ICE address-family checks are not exhausted".
const Error& ErrPhaseNotExhausted();
// "no address for ICE phase family": raised by a phase-bound network that has
// no address of the phase's family; a network failure for the
// classification below.
const Error& ErrPhaseNoAddress();

// The family of a network type: 4 for UDP4 and TCP4, 6 for UDP6 and TCP6,
// 0 otherwise.
int phaseFamily(NetworkType t);

// Whether family is one a phase runs on: 4 (IPv4) or 6 (IPv6).
inline bool validPhaseFamily(int family) { return family == 4 || family == 6; }

// The state reported to the callback and by Snapshot. The field names are
// the JSON keys when a phase snapshot is reported.
struct PhaseState {
  uint64_t Generation = 0;
  int Family = 0;
  bool Released = false;
  bool Sealed = false;
  bool Finished = false;
  bool Cancelled = false;
  bool LocalDone = false;
  bool PreparationFailed = false;
  bool TimeoutRetryBlocked = false;
  bool PrimaryDone = false;
  bool RemoteDone = false;
  int FailedPairs = 0;
  int LocalCandidates = 0;
  int PendingInputs = 0;
  int PendingChecks = 0;
  int ValidPairs = 0;
  uint64_t JobsStarted4 = 0;
  uint64_t JobsStarted6 = 0;
  uint64_t JobsFinished4 = 0;
  uint64_t JobsFinished6 = 0;
  uint64_t NetworkWork4 = 0;
  uint64_t NetworkWork6 = 0;

  friend bool operator==(const PhaseState&, const PhaseState&) = default;
};

// Cheap counters for diagnostics, read without the agent. JSON keys:
// "ice_generation", "bound", "family", "released", "finished", "cancelled",
// "pending_inputs", "jobs_started4", "jobs_started6", "jobs_finished4",
// "jobs_finished6", "network_work4", "network_work6".
struct PhaseWork {
  uint64_t Generation = 0;
  bool Bound = false;
  int Family = 0;
  bool Released = false;
  bool Finished = false;
  bool Cancelled = false;
  int64_t PendingInputs = 0;
  uint64_t JobsStarted4 = 0;
  uint64_t JobsStarted6 = 0;
  uint64_t JobsFinished4 = 0;
  uint64_t JobsFinished6 = 0;
  uint64_t NetworkWork4 = 0;
  uint64_t NetworkWork6 = 0;

  friend bool operator==(const PhaseWork&, const PhaseWork&) = default;
};

// Network failures (name lookups, socket operations, time-outs, a missing
// address of the phase family) allow a retry after a time-out; permission
// and certificate failures, TURN error responses and anything else block it.
bool networkPreparationFailure(const Error& err);
// A certificate that failed verification: unknown authority, host-name
// mismatch, an invalid or expired certificate.
bool certificatePreparationFailure(const Error& err);

// The gathering record of one family's preferred run: failed receives one
// signal when the run fails on the network.
struct preferredGather {
  std::atomic<bool> failed{false};
};

class PhaseControl : public std::enable_shared_from_this<PhaseControl> {
 public:
  using Callback = std::function<void(const PhaseState&)>;

  // Use NewPhaseControl.
  PhaseControl(bool single_family, Callback callback);
  PhaseControl(const PhaseControl&) = delete;
  PhaseControl& operator=(const PhaseControl&) = delete;

  // Operations of the phase session and the network.

  // Stages 4 or 6. Staging the staged family changes nothing; a switch is
  // 4 to 6 only, once, and refused while a pair of the current generation
  // is selected; with require_exhausted the staged family's checks must be
  // exhausted (with nothing staged they never are).
  Error Stage(int family, bool require_exhausted);
  // Lets gathering and checks of the staged family start.
  Error Release();
  // Stage without the exhaustion demand, then Release.
  Error Activate(int family);
  // Idempotent; both notify. Cancel also seals and ends the per-family work.
  void Seal();
  void Cancel();
  // The running family's context while it is released and live.
  std::tuple<Context, int, bool> PhaseContext() const;
  uint64_t Generation() const;
  PhaseWork Work() const;
  // True only when not cancelled, released and of the staged family.
  bool Allows(NetworkType t) const;
  // Whether the agent would gather IPv4 and IPv6 host addresses; the network
  // given serves the interface listing only.
  Result<std::pair<bool, bool>> AvailableFamiliesOn(const std::shared_ptr<net::Net>& network);
  Result<std::pair<bool, bool>> AvailableFamilies();
  void NotePreparationError(const Error& err) { notePreparationError(err, false); }
  bool TimeoutRetryBlocked() const;
  bool CanRediscover() const;
  bool WorkFinished() const;
  void SetPreferredRemoteDone(int family);
  Result<PhaseState> Snapshot();
  void NoteNetworkWork(int family);
  int Family() const;
  Error PreparationError() const;

  // Operations of the agent.

  // Binds the control to agent and its generation; only the agent's restart
  // calls it.
  void bind(const std::shared_ptr<Agent>& agent, uint64_t generation);
  std::pair<std::shared_ptr<Agent>, uint64_t> owner() const;
  // Counts a remote input; the finish operation subtracts it once and
  // notifies. Not ok once cancelled.
  std::pair<std::function<void()>, bool> beginInput();
  // Waits until the family is released and ready; then ok for type 0 or a
  // type of the staged family.
  Error awaitReady(const Context& ctx, NetworkType t);
  // The state and the pending binding requests of the family (on the loop).
  struct SnapshotResult {
    PhaseState state;
    int pendingRequests = 0;
  };
  Result<SnapshotResult> snapshot();
  void wakePreferredChecks();
  // Reports the state to the callback through the candidate notifier, once
  // per change.
  void notify();
  void notePreparationError(const Error& err, bool network);
  // Waits until no remote input is pending.
  void waitInputs();

  // Phased gathering (phase_gather.cc).
  //
  // The next released family other than last, or none when the loop must
  // stop (cancelled, finished, sealed without a new family) or ctx ends.
  std::optional<int> awaitWork(const Context& ctx, int last);
  // Starts family's run: a cancellable child of ctx carrying the family.
  Context startFamily(const Context& ctx, int family);
  void markReady();
  void setPrimaryReady();
  // Ends family's run: counted, done unless its context was cancelled,
  // sealed when single-family.
  void finishFamily(int family, const Context& family_ctx);
  // Ends the loop; the running family's context is cancelled when ctx is done.
  void finishLoop(const Context& ctx);
  void setMulticast(std::shared_ptr<stun::MdnsConn> conn, MulticastDNSMode mode);
  MulticastDNSMode mdnsMode() const;
  MulticastDNSMode configuredMDNS() const;
  bool sealedOrCancelled() const;
  // The wake count, and a wait until it moves past seen, until pred holds or
  // ctx ends (checked on every wake; pokes wake it without a state change).
  uint64_t wakeCount() const;
  void waitWake(const Context& ctx, uint64_t seen, const std::function<bool()>& pred);
  void poke();
  // Exhaustion of the staged family's preferred run: (exhausted, pending).
  std::pair<bool, int> preferredExhaustion();

 private:
  friend class Agent;
  // Whether the agent's current control and generation are still this one.
  bool current(const Agent& agent, uint64_t generation) const;
  // Runs step on the bound agent's loop after the closed check.
  Error onLoop(const std::function<Error(Agent&)>& step);
  Error validateStageLocked(Agent& agent, int family, bool require_exhausted);
  SnapshotResult snapshotLocked(Agent& agent);
  static bool exhausted(const PhaseState& s) {
    return s.LocalDone && !s.PreparationFailed && s.PendingInputs == 0 && s.PendingChecks == 0 && s.ValidPairs == 0;
  }
  void wakeLocked();
  void finishInput();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::weak_ptr<Agent> agent_;  // guarded by mu_
  uint64_t generation_ = 0;     // guarded by mu_
  int family_ = 0;              // guarded by mu_
  bool released_ = false;       // guarded by mu_
  bool sealed_ = false;         // guarded by mu_
  bool finished_ = false;       // guarded by mu_
  bool cancelled_ = false;      // guarded by mu_
  const bool singleFamily_;
  bool ready_ = false;          // guarded by mu_
  bool primaryReady_ = false;   // guarded by mu_
  int remoteDone_ = 0;          // guarded by mu_
  std::shared_ptr<stun::MdnsConn> multicast_;                          // guarded by mu_
  MulticastDNSMode configuredMDNS_ = MulticastDNSMode::kQueryOnly;     // guarded by mu_
  MulticastDNSMode mdnsMode_ = MulticastDNSMode::kQueryOnly;           // guarded by mu_
  std::array<bool, 7> done_{};                                         // guarded by mu_
  std::array<uint64_t, 7> jobsStarted_{};                              // guarded by mu_
  std::array<uint64_t, 7> jobsFinished_{};                             // guarded by mu_
  std::array<std::atomic<uint64_t>, 7> networkWork_{};
  std::atomic<int64_t> pendingInputs_{0};
  std::condition_variable inputsCv_;  // with mu_: pendingInputs_ reached 0
  uint64_t wake_ = 0;                 // guarded by mu_
  bool hasActive_ = false;            // guarded by mu_
  Context active_;                    // guarded by mu_
  CancelFunc cancel_;                 // guarded by mu_
  Error preparationErr_;              // guarded by mu_
  bool timeoutRetryBlocked_ = false;  // guarded by mu_
  Callback callback_;                 // guarded by mu_
  std::optional<PhaseState> lastState_;  // guarded by mu_
};

std::shared_ptr<PhaseControl> NewPhaseControl(bool single_family, PhaseControl::Callback callback);

// Context values of phased gathering: the control (set by the gathering
// driver when the agent has one), the family of a per-family run, the
// preferred-run record and the standby mark.
Context withPhaseControl(const Context& ctx, std::shared_ptr<PhaseControl> control);
std::shared_ptr<PhaseControl> phaseControlFrom(const Context& ctx);
int phaseFamilyFrom(const Context& ctx);
Context withPreferredGather(const Context& ctx, std::shared_ptr<preferredGather> preferred);
std::shared_ptr<preferredGather> preferredGatherFrom(const Context& ctx);
Context withNativeStandby(const Context& ctx);

// For the network: whether ctx belongs to a standby gathering run.
bool NativeICEStandby(const Context& ctx);
// For the network: offers a resolution or socket failure of a preferred run;
// true when it released the standby run (then it is no preparation error).
bool ReleasePreferredGather(const Context& ctx, const Error& err);
// The same with the network flag: set when the failure is known to come from
// an unanswered TURN allocation or a failed socket.
bool releaseGatherStandby(const Context& ctx, const Error& err, bool network);

}  // namespace brindlex::ice
