/*
 * Steers ICE gathering through one address family at a time. Stage chooses a family and Release
 * lets it run; the gathering side picks it up with awaitWork, opens it with startFamily, reports
 * through markReady and finishFamily, and ends with finishLoop. bind must come first, since steps
 * on the agent fail until then. Shared state is guarded by mu_, and work on the agent goes through
 * onLoop to its task loop, where mu_ is taken inside the step. Changes wake blocked waiters, while
 * notify queues a snapshot for the callback.
 */
#include "core/ice/phase_control.h"

#include "core/ice/agent.h"
#include "core/ice/gather.h"
#include "core/ice/taskloop.h"
#include "core/net/errors.h"

namespace brindlex::ice {
namespace {

// The loop's error and the step's, joined; a single one stays itself so it
// can be compared by identity.
Error JoinTwo(const Error& a, const Error& b) {
  if (!a) return b;
  if (!b) return a;
  return Join({a, b});
}

// Keys of the context values of phased gathering.
const char kPhaseControlKey = 0;
// The address of each constant is the key, so it does not matter that they all hold 0.
const char kPhaseFamilyKey = 0;
const char kPreferredGatherKey = 0;
const char kNativeStandbyKey = 0;

}  // namespace

Context withPhaseControl(const Context& ctx, std::shared_ptr<PhaseControl> control) {
  return Context::WithValue(ctx, &kPhaseControlKey, std::move(control));
}

std::shared_ptr<PhaseControl> phaseControlFrom(const Context& ctx) {
  // ValueAs yields a pointer to const, but callers need to change the control; the cast shares the
  // same object and its ownership.
  return std::const_pointer_cast<PhaseControl>(ctx.ValueAs<PhaseControl>(&kPhaseControlKey));
}

// Returns 0 when the context belongs to no family run; startFamily sets the value to 4 or 6.
int phaseFamilyFrom(const Context& ctx) {
  auto family = ctx.ValueAs<int>(&kPhaseFamilyKey);
  return family ? *family : 0;
}

Context withPreferredGather(const Context& ctx, std::shared_ptr<preferredGather> preferred) {
  return Context::WithValue(ctx, &kPreferredGatherKey, std::move(preferred));
}

std::shared_ptr<preferredGather> preferredGatherFrom(const Context& ctx) {
  return std::const_pointer_cast<preferredGather>(ctx.ValueAs<preferredGather>(&kPreferredGatherKey));
}

Context withNativeStandby(const Context& ctx) {
  return Context::WithValue(ctx, &kNativeStandbyKey, std::make_shared<const bool>(true));
}

bool NativeICEStandby(const Context& ctx) {
  auto standby = ctx.ValueAs<bool>(&kNativeStandbyKey);
  return standby && *standby;
}

// Marks the preferred gathering as failed so that a standby may go ahead, and tells whether it
// did. With network set, other errors count too, except TURN, permission and certificate errors.
// Nothing is released once the context is done or for a cancellation.
bool releaseGatherStandby(const Context& ctx, const Error& err, bool network) {
  if (!err) return false;
  auto preferred = preferredGatherFrom(ctx);
  if (!preferred || ctx.Done() || Is(err, ErrCancelled())) return false;
  const bool releases =
      networkPreparationFailure(err) ||
      (network && !Is(err, net::ErrTURN()) && !Is(err, ErrPermission()) && !certificatePreparationFailure(err));
  if (!releases) return false;
  // One signal; a second while one is pending is dropped.
  preferred->failed.store(true);
  // The flag is stored before the poke, so a waiter whose predicate reads it finds it set when it
  // wakes.
  if (auto control = phaseControlFrom(ctx)) control->poke();
  return true;
}

bool ReleasePreferredGather(const Context& ctx, const Error& err) { return releaseGatherStandby(ctx, err, false); }

const Error& ErrPhaseNotReady() {
  static const Error err = NewError("ICE address-family phase is not ready");
  return err;
}
const Error& ErrPhaseClosed() {
  static const Error err = NewError("ICE address-family phase is closed");
  return err;
}
const Error& ErrPhaseBadFamily() {
  static const Error err = NewError("ICE address-family is not available");
  return err;
}
const Error& ErrPhaseNotExhausted() {
  static const Error err = NewError("ICE address-family checks are not exhausted");
  return err;
}
const Error& ErrPhaseNoAddress() {
  static const Error err = NewError("no address for ICE phase family");
  return err;
}

int phaseFamily(NetworkType t) {
  if (IsIPv4(t)) return 4;
  if (IsIPv6(t)) return 6;
  return 0;
}

bool certificatePreparationFailure(const Error& err) { return err && Is(err, net::ErrCertificate()); }

// Tells failures of the network from failures of setup. Permission and certificate errors are
// ruled out first, so they win even when joined with a network error.
bool networkPreparationFailure(const Error& err) {
  if (!err) return false;
  if (Is(err, ErrPermission()) || certificatePreparationFailure(err)) return false;
  if (Is(err, ErrPhaseNoAddress())) return true;
  if (dynamic_cast<const net::OpError*>(err.node()) || dynamic_cast<const net::DNSError*>(err.node())) return true;
  const std::vector<Error> causes = err.causes();
  // In a join of several causes each one must be a network failure: an OpError beside an unrelated
  // error gives false. A single cause is only a wrapper and is judged by itself further down.
  if (causes.size() > 1) {
    for (const Error& cause : causes) {
      if (!networkPreparationFailure(cause)) return false;
    }
    return true;
  }
  if (err == ErrTimeout() || err.node()->Matches(ErrTimeout())) return true;
  if (causes.size() == 1) return networkPreparationFailure(causes[0]);
  return Is(err, ErrTimeout());
}

PhaseControl::PhaseControl(bool single_family, Callback callback)
    : singleFamily_(single_family), callback_(std::move(callback)) {}

// The control must be owned by a shared_ptr, because beginInput and notify take weak references to
// it from itself.
std::shared_ptr<PhaseControl> NewPhaseControl(bool single_family, PhaseControl::Callback callback) {
  return std::make_shared<PhaseControl>(single_family, std::move(callback));
}

// The caller holds mu_. Counting wakes, and not just notifying, lets a waiter notice a change made
// between reading wake_ and starting to wait.
void PhaseControl::wakeLocked() {
  ++wake_;
  cv_.notify_all();
}

// Makes waiters test their conditions again without counting a wake: one whose context is still
// live and whose predicate is false goes back to sleep. Must not be called with mu_ held.
void PhaseControl::poke() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

uint64_t PhaseControl::wakeCount() const {
  std::lock_guard lock(mu_);
  return wake_;
}

void PhaseControl::waitWake(const Context& ctx, uint64_t seen, const std::function<bool()>& pred) {
  // Registered before the lock is taken and stopped after it is released:
  // the callback takes the lock itself.
  AfterDoneHandle on_done = ctx.AfterDone([this] { poke(); });
  {
    std::unique_lock lock(mu_);
    // The seen count comes from the caller's earlier check. If wake_ was 5 then and is 6 now, the
    // wait returns at once.
    cv_.wait(lock, [&] { return wake_ != seen || ctx.Done() || (pred && pred()); });
  }
  on_done.Stop();
}

// Ties the control to one agent and one restart generation. Only a weak reference to the agent is
// kept. The mDNS mode in use starts as the configured one and may later change through
// setMulticast.
void PhaseControl::bind(const std::shared_ptr<Agent>& agent, uint64_t generation) {
  std::lock_guard lock(mu_);
  agent_ = agent;
  generation_ = generation;
  configuredMDNS_ = agent->phaseMDNSMode;
  mdnsMode_ = agent->phaseMDNSMode;
  wakeLocked();
}

std::pair<std::shared_ptr<Agent>, uint64_t> PhaseControl::owner() const {
  std::lock_guard lock(mu_);
  return {agent_.lock(), generation_};
}

// False once the agent has another control or has restarted, which makes this control's later
// steps on the loop fail with ErrPhaseClosed.
bool PhaseControl::current(const Agent& agent, uint64_t generation) const {
  return agent.getPhaseControl().get() == this && agent.restartGeneration.load() == generation;
}

// Runs step on the agent's task loop and returns its error joined with the loop's. Call it without
// mu_ held: owner takes that lock, and so do steps. Ownership is checked on the loop itself, since
// a restart may happen while the step is queued.
Error PhaseControl::onLoop(const std::function<Error(Agent&)>& step) {
  auto [agent, generation] = owner();
  if (!agent) return ErrPhaseNotReady();
  Error result;
  Error loop_err = agent->run(Context::Background(), [&, generation = generation] {
    if (!current(*agent, generation)) {
      result = ErrPhaseClosed();
      return;
    }
    result = step(*agent);
  });
  return JoinTwo(loop_err, result);
}

// Staging the current family again changes nothing. A new family starts unreleased and not ready,
// and the run of the previous one is cancelled before the wake.
Error PhaseControl::Stage(int family, bool require_exhausted) {
  if (!validPhaseFamily(family)) return ErrPhaseBadFamily();
  return onLoop([&](Agent& agent) -> Error {
    std::lock_guard lock(mu_);
    if (Error err = validateStageLocked(agent, family, require_exhausted)) return err;
    if (family_ == family) return Error();
    family_ = family;
    released_ = false;
    ready_ = false;
    primaryReady_ = false;
    if (cancel_) cancel_(Error());
    wakeLocked();
    return Error();
  });
}

// Runs on the loop with mu_ held. From no family, 4 or 6 may follow; from 4 only 6, and not for a
// single-family control. Thus 6 to 4 gives ErrPhaseClosed. The step from 4 to 6 is also refused
// while the current generation has a pair.
Error PhaseControl::validateStageLocked(Agent& agent, int family, bool require_exhausted) {
  if (finished_ || sealed_) return ErrPhaseClosed();
  if (family_ == family) return Error();
  if (family_ != 0) {
    if (family_ != 4 || family != 6 || singleFamily_) return ErrPhaseClosed();
    if (agent.getCurrentGenerationPair()) return ErrPhaseNotExhausted();
  }
  if (require_exhausted) {
    // With no family staged yet there is nothing that could be exhausted, so a first stage with
    // this demand fails.
    if (family_ == 0) return ErrPhaseNotExhausted();
    if (!exhausted(snapshotLocked(agent).state)) return ErrPhaseNotExhausted();
  }
  return Error();
}

Error PhaseControl::Release() {
  std::lock_guard lock(mu_);
  if (finished_ || family_ == 0) return ErrPhaseClosed();
  released_ = true;
  wakeLocked();
  return Error();
}

// Stages without asking for exhausted checks, then releases; a failed stage leaves the release
// flag untouched.
Error PhaseControl::Activate(int family) {
  if (Error err = Stage(family, false)) return err;
  return Release();
}

// Forbids further families but leaves the current run alone: a family already staged can still be
// released and picked up. notify comes after the lock is gone because it takes the lock itself.
void PhaseControl::Seal() {
  {
    std::lock_guard lock(mu_);
    sealed_ = true;
    wakeLocked();
  }
  notify();
}

// Ends the current run and refuses new inputs and families. finished_ is not set here; that is
// left to finishLoop. A second call finds no cancel function and no connection to drop.
void PhaseControl::Cancel() {
  std::shared_ptr<stun::MdnsConn> multicast;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    sealed_ = true;
    if (cancel_) cancel_(Error());
    // The run's context carries this control among its values; kept past
    // the end for good it would keep the control alive through itself.
    cancel_ = nullptr;
    active_ = Context();
    hasActive_ = false;
    // So does the multicast connection: it holds the family's network,
    // whose context carries this control.
    multicast = std::move(multicast_);
    wakeLocked();
  }
  // Dropped outside the lock: the last owner's release closes it.
  multicast.reset();
  notify();
}

// The context is usable only when the last value is true; otherwise it is a background context
// that nobody cancels. The family is returned in both cases.
std::tuple<Context, int, bool> PhaseControl::PhaseContext() const {
  std::lock_guard lock(mu_);
  const bool ok = !cancelled_ && hasActive_ && released_ && !active_.Done();
  return {ok ? active_ : Context::Background(), family_, ok};
}

uint64_t PhaseControl::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

int PhaseControl::Family() const {
  std::lock_guard lock(mu_);
  return family_;
}

Error PhaseControl::PreparationError() const {
  std::lock_guard lock(mu_);
  return preparationErr_;
}

// Reads counters without going to the task loop, so it also answers when no agent is bound. The
// job and network arrays are indexed by the family number itself.
PhaseWork PhaseControl::Work() const {
  std::lock_guard lock(mu_);
  PhaseWork w;
  w.Generation = generation_;
  w.Bound = !agent_.expired();
  w.Family = family_;
  w.Released = released_;
  w.Finished = finished_;
  w.Cancelled = cancelled_;
  w.PendingInputs = pendingInputs_.load();
  w.JobsStarted4 = jobsStarted_[4];
  w.JobsStarted6 = jobsStarted_[6];
  w.JobsFinished4 = jobsFinished_[4];
  w.JobsFinished6 = jobsFinished_[6];
  w.NetworkWork4 = networkWork_[4].load();
  w.NetworkWork6 = networkWork_[6].load();
  return w;
}

// The test for 0 is needed because an unspecified network type also maps to family 0 and would
// match when nothing is staged.
bool PhaseControl::Allows(NetworkType t) const {
  std::lock_guard lock(mu_);
  return !cancelled_ && released_ && family_ != 0 && phaseFamily(t) == family_;
}

Result<std::pair<bool, bool>> PhaseControl::AvailableFamilies() {
  auto [agent, generation] = owner();
  if (!agent) return Fail(ErrPhaseNotReady());
  return AvailableFamiliesOn(agent->net);
}

// Returns whether IPv4 and IPv6 host addresses exist, in that order. A null network means the
// agent's own one; the agent's filters apply either way.
Result<std::pair<bool, bool>> PhaseControl::AvailableFamiliesOn(const std::shared_ptr<net::Net>& network) {
  std::pair<bool, bool> found{false, false};
  Error err = onLoop([&](Agent& agent) -> Error {
    net::Net& listing = network ? *network : *agent.net;
    // The interface listing itself must work; an interface's address list
    // comes with it.
    auto ifaces = listing.Interfaces();
    if (!ifaces) return ifaces.error();
    auto addrs =
        localInterfaces(listing, agent.interfaceFilter, agent.ipFilter, agent.networkTypes, agent.includeLoopback);
    if (!addrs) return addrs.error();
    for (const ifaceAddr& a : *addrs) {
      if (!agent.phaseHostAddressAllowed(a.addr)) continue;
      if (a.addr.Unmap().Is4()) {
        found.first = true;
      } else {
        found.second = true;
      }
    }
    return Error();
  });
  if (err) return Fail(err);
  return found;
}

bool PhaseControl::TimeoutRetryBlocked() const {
  std::lock_guard lock(mu_);
  return timeoutRetryBlocked_;
}

// The zero check comes before the array access, and the current family must have been started at
// least once.
bool PhaseControl::CanRediscover() const {
  std::lock_guard lock(mu_);
  return !cancelled_ && !timeoutRetryBlocked_ && family_ != 0 && jobsStarted_[family_] > 0;
}

bool PhaseControl::WorkFinished() const {
  std::lock_guard lock(mu_);
  return finished_ && pendingInputs_.load() == 0;
}

// Remembers one family, not a flag: with 4 recorded, snapshots stop reporting RemoteDone as soon
// as 6 is staged.
void PhaseControl::SetPreferredRemoteDone(int family) {
  std::lock_guard lock(mu_);
  if (remoteDone_ == family) return;
  remoteDone_ = family;
  wakeLocked();
}

Result<PhaseState> PhaseControl::Snapshot() {
  auto result = snapshot();
  if (!result) return Fail(result.error());
  return result->state;
}

void PhaseControl::NoteNetworkWork(int family) {
  // The check keeps the number within the array; the counter is atomic, so no lock is taken.
  if (validPhaseFamily(family)) networkWork_[family].fetch_add(1);
}

// Counts an input as pending and returns the function that ends it. On false that function is null
// and must not be called. Extra calls of it do nothing, and its weak reference does not keep the
// control alive.
std::pair<std::function<void()>, bool> PhaseControl::beginInput() {
  std::lock_guard lock(mu_);
  if (cancelled_) return {nullptr, false};
  pendingInputs_.fetch_add(1);
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<PhaseControl> self = weak_from_this();
  return {[self, once] {
            if (once->exchange(true)) return;
            if (auto control = self.lock()) control->finishInput();
          },
          true};
}

void PhaseControl::finishInput() {
  {
    std::lock_guard lock(mu_);
    // fetch_sub returns the old value, so 1 means this was the last pending input.
    if (pendingInputs_.fetch_sub(1) == 1) inputsCv_.notify_all();
  }
  notify();
}

// Has no context and is not ended by Cancel: it returns when each begun input has been finished.
void PhaseControl::waitInputs() {
  std::unique_lock lock(mu_);
  inputsCv_.wait(lock, [this] { return pendingInputs_.load() <= 0; });
}

// Waits until the released family is ready and its run is live. An unspecified type accepts either
// family; a type of the other family fails at once instead of waiting for a later stage.
Error PhaseControl::awaitReady(const Context& ctx, NetworkType t) {
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      if (finished_ || cancelled_) return ErrPhaseClosed();
      if (released_ && ready_ && hasActive_ && !active_.Done()) {
        if (t == NetworkType::kUnspecified || phaseFamily(t) == family_) return Error();
        return ErrPhaseClosed();
      }
      // Read under the same lock as the conditions above, so no change can slip in between the
      // check and the wait.
      seen = wake_;
    }
    if (ctx.Done()) return ctx.Err();
    waitWake(ctx, seen, nullptr);
    if (ctx.Done()) return ctx.Err();
  }
}

// Needs both the task loop, for the agent's lists, and mu_, for the fields here. Outdated requests
// are dealt with first, so that the counts below do not rest on them.
PhaseControl::SnapshotResult PhaseControl::snapshotLocked(Agent& agent) {
  agent.invalidatePendingBindingRequests(std::chrono::steady_clock::now());
  SnapshotResult out;
  PhaseState& s = out.state;
  s.Generation = generation_;
  s.Family = family_;
  s.Released = released_;
  s.Sealed = sealed_;
  s.Finished = finished_;
  s.Cancelled = cancelled_;
  s.LocalDone = validPhaseFamily(family_) && done_[family_];
  s.PreparationFailed = static_cast<bool>(preparationErr_);
  s.TimeoutRetryBlocked = timeoutRetryBlocked_;
  s.PrimaryDone = primaryReady_;
  s.RemoteDone = remoteDone_ != 0 && remoteDone_ == family_;
  s.PendingInputs = static_cast<int>(pendingInputs_.load());
  s.JobsStarted4 = jobsStarted_[4];
  s.JobsStarted6 = jobsStarted_[6];
  s.JobsFinished4 = jobsFinished_[4];
  s.JobsFinished6 = jobsFinished_[6];
  s.NetworkWork4 = networkWork_[4].load();
  s.NetworkWork6 = networkWork_[6].load();
  const auto of_family = [&](NetworkType t) { return family_ != 0 && phaseFamily(t) == family_; };
  for (const auto& [type, list] : agent.localCandidates) {
    if (of_family(type)) s.LocalCandidates += static_cast<int>(list.size());
  }
  for (const auto& pair : agent.checklist) {
    // A pair belongs to the family of its local candidate.
    if (!of_family(pair->Local->NetworkType())) continue;
    switch (pair->state) {
      case CandidatePairState::kFailed:
        ++s.FailedPairs;
        break;
      case CandidatePairState::kSucceeded:
        ++s.ValidPairs;
        break;
      default:
        ++s.PendingChecks;
        break;
    }
  }
  for (const bindingRequest& r : agent.pendingBindingRequests) {
    if (r.local && of_family(r.local->NetworkType())) ++out.pendingRequests;
  }
  // Adds requests in flight to the unfinished pairs: two waiting pairs and one request give
  // PendingChecks 3 and pendingRequests 1. preferredExhaustion compares the two numbers.
  s.PendingChecks += out.pendingRequests;
  return out;
}

Result<PhaseControl::SnapshotResult> PhaseControl::snapshot() {
  SnapshotResult out;
  Error err = onLoop([&](Agent& agent) -> Error {
    std::lock_guard lock(mu_);
    out = snapshotLocked(agent);
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

void PhaseControl::wakePreferredChecks() {
  std::lock_guard lock(mu_);
  if (primaryReady_ && !sealed_) wakeLocked();
}

// Call without mu_ held. The queued step holds weak references, so a waiting notification keeps
// neither the control nor the agent alive.
void PhaseControl::notify() {
  auto [agent, generation] = owner();
  if (!agent || !agent->candidateNotifier) return;
  std::weak_ptr<PhaseControl> weak = weak_from_this();
  std::weak_ptr<Agent> weak_agent = agent;
  agent->candidateNotifier->EnqueueCandidateBarrier([weak, weak_agent, generation = generation] {
    auto self = weak.lock();
    if (!self) return;
    auto state = self->Snapshot();
    if (!state) return;
    auto [now_agent, now_generation] = self->owner();
    // The control may have been bound again while the step waited; a state meant for the earlier
    // agent or generation is dropped.
    if (!now_agent || now_agent != weak_agent.lock() || now_generation != generation) return;
    Callback callback;
    bool changed = false;
    {
      std::lock_guard lock(self->mu_);
      // An unchanged state is not reported twice. The callback is copied here and called after the
      // lock is released, so it may call back into the control.
      changed = !self->lastState_ || *self->lastState_ != *state;
      self->lastState_ = *state;
      callback = self->callback_;
    }
    if (changed && callback) callback(*state);
  });
}

// Collects preparation errors, ignoring cancellation and a closed phase. With network set, errors
// of other kinds count as network failures too, except TURN, permission and certificate ones.
void PhaseControl::notePreparationError(const Error& err, bool network) {
  if (!err || Is(err, ErrCancelled()) || Is(err, ErrPhaseClosed())) return;
  bool failure = networkPreparationFailure(err);
  if (network && !Is(err, net::ErrTURN()) && !Is(err, ErrPermission()) && !certificatePreparationFailure(err)) {
    failure = true;
  }
  {
    std::lock_guard lock(mu_);
    // After Cancel a closed task loop is expected and is not recorded as a failure.
    if (cancelled_ && err == taskloop::ErrClosed()) return;
    preparationErr_ = preparationErr_ ? Join({preparationErr_, err}) : err;
    // One error that is not a network failure blocks the retry for good; nothing here clears the
    // flag again.
    if (!failure) timeoutRetryBlocked_ = true;
  }
  notify();
}

// Waits for a released family other than last, the one already run. Sealing ends the wait only if
// no new family is staged: with last 4 and family 6 staged, it still waits for the release and
// returns 6.
std::optional<int> PhaseControl::awaitWork(const Context& ctx, int last) {
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      const bool new_family = family_ != 0 && family_ != last;
      if (cancelled_ || finished_ || (sealed_ && !new_family)) return std::nullopt;
      if (released_ && new_family) return family_;
      seen = wake_;
    }
    if (ctx.Done()) return std::nullopt;
    waitWake(ctx, seen, nullptr);
    if (ctx.Done()) return std::nullopt;
  }
}

// Makes the context of a family run, which carries the family number and can be cancelled by a
// later Stage or by Cancel.
Context PhaseControl::startFamily(const Context& ctx, int family) {
  auto [cancellable, cancel] = Context::WithCancel(ctx);
  Context child = Context::WithValue(cancellable, &kPhaseFamilyKey, std::make_shared<const int>(family));
  std::lock_guard lock(mu_);
  // Counted before the cancelled check, so a run that ends at once still has its start recorded
  // for finishFamily to match.
  if (validPhaseFamily(family)) ++jobsStarted_[family];
  if (cancelled_) {
    // Cancelled for good while the loop took the family: the run ends at
    // once and is not kept.
    cancel(Error());
    wakeLocked();
    return child;
  }
  if (cancel_) cancel_(Error());
  active_ = child;
  cancel_ = cancel;
  hasActive_ = true;
  wakeLocked();
  return child;
}

void PhaseControl::markReady() {
  std::lock_guard lock(mu_);
  ready_ = true;
  wakeLocked();
}

// Sets the flag without waking anyone; wakePreferredChecks does the waking once it is set.
void PhaseControl::setPrimaryReady() {
  std::lock_guard lock(mu_);
  primaryReady_ = true;
}

void PhaseControl::finishFamily(int family, const Context& family_ctx) {
  {
    std::lock_guard lock(mu_);
    if (validPhaseFamily(family)) {
      ++jobsFinished_[family];
      // A run that was cancelled does not count as done, so LocalDone stays false for it; one that
      // ended for another reason, such as a deadline, does.
      done_[family] = !Is(family_ctx.Err(), ErrCancelled());
    }
    if (singleFamily_) sealed_ = true;
    wakeLocked();
  }
  notify();
}

void PhaseControl::finishLoop(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    // The family's run is cancelled only if the outer context has ended. After a normal end it
    // stays live, and PhaseContext can still hand it out.
    if (ctx.Done() && cancel_) cancel_(Error());
    wakeLocked();
  }
  notify();
}

void PhaseControl::setMulticast(std::shared_ptr<stun::MdnsConn> conn, MulticastDNSMode mode) {
  std::lock_guard lock(mu_);
  mdnsMode_ = mode;
  // A cancelled control keeps nothing that would keep it alive.
  if (cancelled_) return;
  // The previous connection moves into the parameter, which outlives the lock guard, so its
  // release happens after the lock is gone.
  std::swap(multicast_, conn);
}

MulticastDNSMode PhaseControl::mdnsMode() const {
  std::lock_guard lock(mu_);
  return mdnsMode_;
}

MulticastDNSMode PhaseControl::configuredMDNS() const {
  std::lock_guard lock(mu_);
  return configuredMDNS_;
}

bool PhaseControl::sealedOrCancelled() const {
  std::lock_guard lock(mu_);
  return sealed_ || cancelled_;
}

// Returns whether the preferred family's checks have run out, and how many requests are still
// unanswered. A valid pair, a pending input, or a sealed or cancelled control gives false and 0.
std::pair<bool, int> PhaseControl::preferredExhaustion() {
  auto result = snapshot();
  if (!result) return {false, 0};
  const PhaseState& s = result->state;
  if (!s.PrimaryDone || s.Sealed || s.Cancelled || s.PendingInputs != 0 || s.ValidPairs != 0) return {false, 0};
  // With local candidates but no failed pair, remote candidates may simply not have arrived yet,
  // so the remote side must be done first.
  if (s.LocalCandidates > 0 && s.FailedPairs == 0 && !s.RemoteDone) return {false, 0};
  // Equal numbers mean no pair is unfinished. With 2 and 2 the result is false and 2, so the
  // caller can wait for the answers; with 0 and 0 it is true and 0.
  if (s.PendingChecks == result->pendingRequests) return {result->pendingRequests == 0, result->pendingRequests};
  return {false, 0};
}

}  // namespace brindlex::ice
