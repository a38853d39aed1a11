// Starting the checks, the check loop, the connection state and the pair
// operations the selectors are built from, and the byte connection.
#include <algorithm>

#include "core/ice/agent.h"
#include "core/ice/net.h"
#include "core/ice/transport.h"
#include "core/net/errors.h"

namespace brindlex::ice {
namespace {

using Clock = std::chrono::steady_clock;
// Upper bound on the wait between two check passes, and the wait used when the chosen interval is
// zero.
constexpr Duration kMaxCheckInterval = std::chrono::seconds(2);

// The error is built once on first use and returned by reference afterwards, so every caller gets
// the same object.
const Error& ErrMultipleStart() {
  static const Error err = NewError("attempted to start agent twice");
  return err;
}
const Error& ErrCanceledByCaller() {
  static const Error err = NewError("connecting canceled by caller");
  return err;
}

}  // namespace

const Error& ErrWriteSTUNMessageToIceConn() {
  static const Error err = NewError("failed to write STUN message to ICE connection");
  return err;
}

// Empty values are refused before the loop is involved. The fields are written in a loop task,
// which keeps them in step with the checks that read them there. The task captures the arguments
// by reference and so depends on Run not returning before it has finished.
Error Agent::SetRemoteCredentials(std::string ufrag, std::string pwd) {
  if (ufrag.empty()) return NewError("remote ufrag is empty");
  if (pwd.empty()) return NewError("remote pwd is empty");
  return loop->Run(Context::Background(), [&] {
    remoteUfrag = ufrag;
    remotePwd = pwd;
    requestConnectivityCheck();
  });
}

// Common start for both roles. muHaveStarted is held to the end, so of two concurrent calls the
// second waits and then finds startedCtx done. Bad credentials return before that mark is made,
// which lets the caller try again with correct ones.
Result<std::shared_ptr<Conn>> Agent::startConnect(bool controlling, std::string remote_ufrag, std::string remote_pwd) {
  if (loop->Done()) return Fail(taskloop::ErrClosed());
  std::lock_guard lock(muHaveStarted);
  if (startedCtx.Done()) return Fail(ErrMultipleStart());
  if (Error err = SetRemoteCredentials(remote_ufrag, remote_pwd)) return Fail(err);
  log->Debugf("Started agent: isControlling? {}, remoteUfrag: \"{}\"", controlling, remote_ufrag);
  Error err = loop->Run(Context::Background(), [&] {
    // The role must be stored before setSelector, which reads it to choose the selector, and the
    // selector must exist before the first check pass uses it.
    isControlling.store(controlling);
    remoteUfrag = remote_ufrag;
    remotePwd = remote_pwd;
    setSelector();
    startedFn(Error());
    updateConnectionState(ConnectionState::kChecking);
    requestConnectivityCheck();
    startConnectivityChecks();
  });
  if (err) return Fail(err);
  // The connection shares ownership of the agent, so the agent has to be held by a shared_ptr
  // already.
  return std::make_shared<Conn>(shared_from_this());
}

// Takes the controlling role and returns once the checks are started, without waiting for a
// connection; StartAccept does the same in the controlled role.
Result<std::shared_ptr<Conn>> Agent::StartDial(std::string remote_ufrag, std::string remote_pwd) {
  return startConnect(true, std::move(remote_ufrag), std::move(remote_pwd));
}

Result<std::shared_ptr<Conn>> Agent::StartAccept(std::string remote_ufrag, std::string remote_pwd) {
  return startConnect(false, std::move(remote_ufrag), std::move(remote_pwd));
}

// Starts, then blocks until connected. When the wait ends in an error the agent is not closed
// here, so closing it stays with the caller.
Result<std::shared_ptr<Conn>> Agent::Dial(const Context& ctx, std::string remote_ufrag, std::string remote_pwd) {
  auto conn = StartDial(std::move(remote_ufrag), std::move(remote_pwd));
  if (!conn) return conn;  // a start that failed has nothing to wait for
  if (Error err = AwaitConnect(ctx)) return Fail(err);
  return conn;
}

Result<std::shared_ptr<Conn>> Agent::Accept(const Context& ctx, std::string remote_ufrag, std::string remote_pwd) {
  auto conn = StartAccept(std::move(remote_ufrag), std::move(remote_pwd));
  if (!conn) return conn;
  if (Error err = AwaitConnect(ctx)) return Fail(err);
  return conn;
}

// Blocks until the agent connects, the caller's context ends or the agent closes. If several have
// happened by the time it wakes, connected wins over canceled and canceled over closed.
Error Agent::AwaitConnect(const Context& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  // Taking mu before notifying prevents a lost wakeup: a context cannot finish unnoticed between
  // the predicate's test and the start of the sleep.
  auto wake = [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  };
  AfterDoneHandle on_connected = onConnected.AfterDone(wake);
  AfterDoneHandle on_caller = ctx.AfterDone(wake);
  AfterDoneHandle on_closed = closedCtx.AfterDone(wake);
  Error result;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return onConnected.Done() || ctx.Done() || closedCtx.Done(); });
    if (onConnected.Done()) {
      result = Error();
    } else if (ctx.Done()) {
      result = ErrCanceledByCaller();
    } else {
      result = taskloop::ErrClosed();
    }
  }
  // The callbacks refer to mu and cv on this stack frame, so they are stopped before it goes away.
  // The lock has been released by then, so a wake already under way can still finish.
  on_connected.Stop();
  on_caller.Stop();
  on_closed.Stop();
  return result;
}

void Agent::startConnectivityChecks() {
  // A pass, then the wait until the next: short while checking or replacing
  // a relay, the keepalive interval once connected, never longer than the
  // disconnected or failed timeouts. A requested check ends the wait early.
  struct Passes {
    ConnectionState last_state{};
    bool last_replacing = false;
    Clock::time_point checking_since{};
  };
  // The ticker outlives this function, so the state carried from pass to pass lives on the heap
  // and is owned by the callback.
  auto passes = std::make_shared<Passes>();
  loop->SetTicker([this, passes]() -> Clock::duration {
    checkPass(passes->last_state, passes->checking_since);
    passes->last_replacing = checkingRelayReplacement();
    const ConnectionState last_state = passes->last_state;
    Duration interval = kMaxCheckInterval;
    // With the default settings a checking agent waits 200 ms and a connected one 2 s. States not
    // named here keep the 2 s maximum.
    if (passes->last_replacing || last_state == ConnectionState::kNew || last_state == ConnectionState::kChecking) {
      interval = checkInterval;
    } else if (last_state == ConnectionState::kConnected || last_state == ConnectionState::kDisconnected) {
      interval = keepaliveInterval;
    }
    // A zero interval, such as a disabled keepalive, becomes 2 s, since a zero wait would run
    // passes back to back.
    if (interval == Duration{0} || interval >= kMaxCheckInterval) interval = kMaxCheckInterval;
    // A timeout shorter than the wait would otherwise be noticed late: with a 500 ms disconnected
    // timeout and a 2 s keepalive, the wait becomes 500 ms. A zero timeout is disabled and does
    // not shorten anything.
    if (disconnectedTimeout != Duration{0} && disconnectedTimeout < interval) interval = disconnectedTimeout;
    if (failedTimeout != Duration{0} && failedTimeout < interval) interval = failedTimeout;
    return std::chrono::duration_cast<Clock::duration>(interval);
  });
}

// One pass of the ticker. last_state is the state at the end of the previous pass, which is how
// entry into checking is recognised and checking_since restarted. With the defaults, checking that
// lasts more than 5 s + 25 s = 30 s fails the agent, and that pass contacts no candidates.
void Agent::checkPass(ConnectionState& last_state, Clock::time_point& checking_since) {
  const auto now = Clock::now();
  if (connectionState == ConnectionState::kChecking) {
    if (last_state != ConnectionState::kChecking) checking_since = now;
    if (now - checking_since > disconnectedTimeout + failedTimeout) {
      updateConnectionState(ConnectionState::kFailed);
      last_state = connectionState;
      return;
    }
  }
  // Short-circuiting matters here: contactRetainedRelays runs only when a relay is retained, and
  // its result then decides whether the normal contact goes ahead.
  if (connectionState != ConnectionState::kFailed && (!hasRetainedRelay() || contactRetainedRelays())) {
    if (auto selector = getSelector()) selector->ContactCandidates();
    if (auto control = getPhaseControl()) {
      control->wakePreferredChecks();
      control->notify();
    }
  }
  last_state = connectionState;
}

// Picks the selector for the current role. A lite agent wraps that selector in a liteSelector,
// which takes ownership of it.
void Agent::setSelector() {
  std::unique_ptr<pairCandidateSelector> made;
  const bool controlling = isControlling.load();
  if (controlling) {
    made = std::make_unique<controllingSelector>(this);
  } else {
    made = std::make_unique<controlledSelector>(this);
  }
  if (lite) made = std::make_unique<liteSelector>(this, std::move(made), controlling);
  std::lock_guard lock(selectorLock_);
  // Starting before publishing, both under the lock, means getSelector never hands out a selector
  // that has not been started.
  made->Start();
  selector_ = std::move(made);
}

// Returns a shared owner, so a caller can go on using the selector even if setSelector replaces it
// meanwhile.
std::shared_ptr<pairCandidateSelector> Agent::getSelector() const {
  std::lock_guard lock(selectorLock_);
  return selector_;
}

// Enters the pair in both checklist and pairsByID, which have to stay in step. Nothing here looks
// for an existing pair, so callers that must avoid duplicates ask findPair first.
std::shared_ptr<CandidatePair> Agent::addPair(const std::shared_ptr<Candidate>& local,
                                              const std::shared_ptr<Candidate>& remote) {
  auto pair = std::make_shared<CandidatePair>(++nextPairID, local, remote, isControlling.load());
  checklist.push_back(pair);
  pairsByID[pair->ID()] = pair;
  observePair(pathObserver.get(), "pair_added", pair.get());
  return pair;
}

// Compares by Candidate::Equal rather than by pointer. That includes type and related address, so
// two candidates on one address but of different types belong to different pairs.
std::shared_ptr<CandidatePair> Agent::findPair(const Candidate& local, const Candidate& remote) const {
  for (const auto& p : checklist) {
    if (p->Local->Equal(local) && p->Remote->Equal(remote)) return p;
  }
  return nullptr;
}

// Sends one round of checks. Waiting pairs move to in progress and are pinged in the same round;
// succeeded and failed pairs are skipped. An empty checklist gives a warning and nothing else.
void Agent::pingAllCandidates() {
  log->Trace("Pinging all candidates");
  if (checklist.empty()) {
    log->Warn("Failed to ping without candidate pairs. Connection is not possible yet.");
  }
  auto selector = getSelector();
  for (const auto& p : checklist) {
    if (p->state == CandidatePairState::kWaiting) p->state = CandidatePairState::kInProgress;
    if (p->state != CandidatePairState::kInProgress) continue;
    // The count is tested before it is raised. With a limit of 7, rounds that find 0 to 7 send a
    // request, eight in all, and the round that finds 8 marks the pair as failed.
    if (p->bindingRequestCount > maxBindingRequests) {
      log->Tracef("Maximum requests reached for pair {}, marking it as failed", p->String());
      p->state = CandidatePairState::kFailed;
      observePair(pathObserver.get(), "pair_check_limit", p.get());
    } else {
      observePair(pathObserver.get(), "pair_scheduled", p.get());
      if (selector) selector->PingCandidate(p->Local, p->Remote);
      p->bindingRequestCount++;
    }
  }
}

// Pings the selected pair on each call without looking at when it was last used, so the pace is
// set by the caller. A zero interval turns keepalives off.
void Agent::checkKeepalive() {
  auto selected = getSelectedPair();
  if (!selected || keepaliveInterval == Duration{0}) return;
  if (auto selector = getSelector()) selector->PingCandidate(selected->Local, selected->Remote);
}

// Derives the connection state from how long the selected remote has been silent, and returns
// false when no pair is selected. A remote never heard from reports the epoch as its last receipt
// and so counts as silent for very long.
bool Agent::validateSelectedPair() {
  auto selected = getSelectedPair();
  if (!selected) return false;
  const auto silence = std::chrono::system_clock::now() - selected->Remote->LastReceived();
  const bool has_failed_limit = failedTimeout != Duration{0};
  const auto failed_limit = failedTimeout + disconnectedTimeout;
  const bool disconnected_elapsed = disconnectedTimeout != Duration{0} && silence > disconnectedTimeout;
  ConnectionState next;
  // With 5 s and 25 s, 6 s of silence gives disconnected. At 31 s a connected agent still goes to
  // disconnected first, and the next call moves it to failed, so observers do not miss the step
  // between.
  if (has_failed_limit && silence > failed_limit) {
    next = disconnected_elapsed && connectionState != ConnectionState::kDisconnected &&
                   connectionState != ConnectionState::kFailed
               ? ConnectionState::kDisconnected
               : ConnectionState::kFailed;
  } else {
    next = disconnected_elapsed ? ConnectionState::kDisconnected : ConnectionState::kConnected;
  }
  updateConnectionState(next);
  return true;
}

namespace {

// Returns the eligible pair of highest priority, or null if there is none. The strict comparison
// keeps the earlier pair on a tie.
std::shared_ptr<CandidatePair> BestOf(const std::vector<std::shared_ptr<CandidatePair>>& list,
                                      const std::function<bool(const CandidatePair&)>& eligible) {
  std::shared_ptr<CandidatePair> best;
  for (const auto& p : list) {
    if (!eligible(*p)) continue;
    if (!best || p->priority() > best->priority()) best = p;
  }
  return best;
}

}  // namespace

// Pairs still waiting or in progress count here as well, so the result may not have been proven to
// work; getBestValidCandidatePair demands a successful check.
std::shared_ptr<CandidatePair> Agent::getBestAvailableCandidatePair() const {
  return BestOf(checklist, [](const CandidatePair& p) { return p.state != CandidatePairState::kFailed; });
}

std::shared_ptr<CandidatePair> Agent::getBestValidCandidatePair() const {
  return BestOf(checklist, [](const CandidatePair& p) { return p.state == CandidatePairState::kSucceeded; });
}

// Returns a detached snapshot with copied candidates, pair ID 0 and the controlled role. No
// selection is not an error: the result then holds a null pointer, which callers must test.
Result<std::shared_ptr<CandidatePair>> Agent::GetSelectedCandidatePair() {
  auto selected = getSelectedPair();
  if (!selected) return std::shared_ptr<CandidatePair>();
  auto local = selected->Local->copy();
  if (!local) return Fail(local.error());
  auto remote = selected->Remote->copy();
  if (!remote) return Fail(remote.error());
  return std::make_shared<CandidatePair>(0, *local, *remote, false);
}

// Inbound data goes either to the sink or to the buffer behind Conn::Read, not to both. Holding
// the loaded pointer keeps the sink alive during the call even if it is replaced. With a sink and
// a closed loop the packet is dropped and 0 is returned.
Result<size_t> Agent::deliverData(std::span<const uint8_t> packet) {
  std::shared_ptr<const DataSink> sink = dataSink.load();
  if (!sink) return buf.Write(packet);
  if (loop->Done()) return size_t{0};
  (*sink)(packet);
  return packet.size();
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  // The loop is tested before the buffer, so data still buffered at closing is no longer returned.
  if (agent_->loop->Done()) return Fail(taskloop::ErrClosed());
  auto n = agent_->buf.Read(buf);
  if (n) bytesReceived_.fetch_add(*n);
  return n;
}

Result<size_t> Conn::Write(std::span<const uint8_t> data) {
  if (agent_->loop->Done()) return Fail(taskloop::ErrClosed());
  // Application data that looks like STUN would be mistaken for connectivity traffic by the
  // receiver, so it is refused.
  if (stun::IsMessage(data)) return Fail(ErrWriteSTUNMessageToIceConn());
  std::shared_ptr<CandidatePair> pair = agent_->getSelectedPair();
  if (!pair) {
    // Before a pair is selected, the best one with a successful check may carry data. The search
    // walks the checklist and therefore runs on the loop. If none exists, 0 bytes are reported
    // without an error.
    Error err = agent_->run(Context::Background(), [&] { pair = agent_->getBestValidCandidatePair(); });
    if (err) return Fail(err);
    if (!pair) return size_t{0};
  }
  auto n = pair->Write(data);
  if (!n) return n;
  // A retained relay released between taking the pair and writing: the
  // newly selected pair carries the message instead.
  if (*n == 0 && !data.empty() && pair->Local->retainedRelay.load()) {
    std::shared_ptr<CandidatePair> now_selected = agent_->getSelectedPair();
    if (now_selected && now_selected != pair) {
      // Replacing pair as well as n credits the packet statistics below to the pair that carried
      // the data.
      pair = now_selected;
      n = pair->Write(data);
      if (!n) return n;
    }
  }
  bytesSent_.fetch_add(*n);
  pair->UpdatePacketSent(static_cast<int64_t>(*n));
  return n;
}

// Handles as many packets as both spans can hold: with 3 packets and 2 results, two are sent and
// the third is ignored.
void Conn::WriteBatch(std::span<const std::span<const uint8_t>> packets, std::span<Result<size_t>> results) {
  const size_t count = std::min(packets.size(), results.size());
  std::shared_ptr<CandidatePair> pair = agent_->getSelectedPair();
  // What a batch cannot share (a STUN-looking packet, no selected pair, a
  // retained relay that may be released under the write) goes one by one.
  const bool one_by_one = !pair || pair->Local->retainedRelay.load() ||
                          std::any_of(packets.begin(), packets.begin() + static_cast<ptrdiff_t>(count),
                                      [](std::span<const uint8_t> p) { return stun::IsMessage(p); });
  // A closed agent takes this path too, so that Write fills each result with the closed error.
  if (one_by_one || agent_->loop->Done()) {
    for (size_t i = 0; i < count; ++i) results[i] = Write(packets[i]);
    return;
  }
  pair->WriteBatch(packets.first(count), results.first(count));
  for (size_t i = 0; i < count; ++i) {
    if (!results[i]) continue;
    bytesSent_.fetch_add(*results[i]);
    pair->UpdatePacketSent(static_cast<int64_t>(*results[i]));
  }
}

// Closes the whole agent, not just this connection object.
Error Conn::Close() {
  agent_->Close();
  return Error();
}

// Follows the current selection, so the answer can change during the connection's life; without a
// pair or address it is an empty Addr.
net::Addr Conn::LocalAddr() const {
  auto pair = agent_->getSelectedPair();
  if (!pair || !pair->Local->addr()) return {};
  return *pair->Local->addr();
}

net::Addr Conn::RemoteAddr() const {
  auto pair = agent_->getSelectedPair();
  if (!pair || !pair->Remote->addr()) return {};
  return *pair->Remote->addr();
}

// Applies to the agent's receive buffer, so it works before a pair is selected, unlike the write
// deadline, which is set on the selected local candidate.
Error Conn::SetReadDeadline(net::Deadline deadline) {
  agent_->buf.SetReadDeadline(deadline);
  return Error();
}

Error Conn::SetWriteDeadline(net::Deadline deadline) {
  auto pair = agent_->getSelectedPair();
  if (!pair) return Error();
  return pair->Local->setWriteDeadline(deadline);
}

Error Conn::SetDeadline(net::Deadline deadline) {
  SetReadDeadline(deadline);
  return SetWriteDeadline(deadline);
}

}  // namespace brindlex::ice
