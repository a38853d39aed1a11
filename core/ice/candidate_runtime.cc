// The local side of a candidate: its receive task, the STUN/data split, the
// remote-candidate cache and the send path.
#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "core/base/thread.h"
#include "core/ice/agent.h"
#include "core/ice/candidate.h"
#include "core/ice/candidate_pair.h"
#include "core/ice/net.h"
#include "core/net/errors.h"
#include "core/stun/integrity.h"
#include "core/stun/message.h"

namespace brindlex::ice {
namespace {

// The largest datagram accepted; a longer one is dropped and the candidate carries on.
constexpr size_t kReceiveBufferBytes = 8192;
// Caps idle memory at 64 * 8192 = 524288 bytes. It does not limit how many buffers may be in use
// at once.
constexpr size_t kPooledBuffersKept = 64;

using ReceiveBuffer = std::array<uint8_t, kReceiveBufferBytes>;

// Receive buffers shared by every candidate of the process.
class BufferPool {
 public:
  // A reused buffer still holds bytes of an earlier datagram, so callers may read only the length
  // their own read reported. Allocation happens after the lock is released.
  std::unique_ptr<ReceiveBuffer> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto buf = std::move(free_.back());
        free_.pop_back();
        return buf;
      }
    }
    return std::make_unique<ReceiveBuffer>();
  }
  void Put(std::unique_ptr<ReceiveBuffer> buf) {
    std::lock_guard lock(mu_);
    // When the list is full, the buffer is freed as the parameter goes out of scope.
    if (free_.size() < kPooledBuffersKept) free_.push_back(std::move(buf));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<ReceiveBuffer>> free_;
};

BufferPool& ReceivePool() {
  // Never deleted, so a receive thread that is still running while the process's static objects
  // are destroyed can still hand its buffer back.
  static auto* pool = new BufferPool();
  return *pool;
}

// Reported by contextErr once receiving has ended.
const Error& ErrRunCanceled() {
  static const Error err = NewError("run was canceled by done");
  return err;
}

std::string AddrText(const std::optional<net::Addr>& addr) { return addr ? addr->String() : std::string("<nil>"); }

}  // namespace

Candidate::~Candidate() {
  // After closeBase the closed flag is set and the watch has already been stopped, so this branch
  // is skipped.
  if (watched && !closed.load()) {
    // Never closed: end the watch before the record goes away.
    (void)startWatch.Stop();
    if (closeFn) closeFn(Error());
    if (auto c = socket()) {
      (void)c->Close();
      if (auto* w = dynamic_cast<net::WatchablePacketConn*>(c.get())) w->StopWatching();
    }
  }
  if (receiveThread.joinable()) {
    if (receiveThread.get_id() == std::this_thread::get_id()) {
      receiveThread.detach();
    } else {
      // Never closed: end the receive task before the record goes away.
      if (auto c = socket()) c->Close();
      if (closeFn) closeFn(Error());
      // The thread may be waiting for the start signal or blocked in a read. Cancelling the
      // context ends the first and closing the socket ends the second; without both, this join
      // could wait forever.
      receiveThread.join();
    }
  }
}

// Binds the candidate to its agent and socket and picks how packets are read: a watchable socket
// is served by a callback, another one by a thread of its own. The conn pointer doubles as the
// started flag, and closeBase leaves it set, so a closed candidate cannot be started again.
void Candidate::start(Agent* agent, std::shared_ptr<net::PacketConn> socket_conn, const Context& started) {
  std::lock_guard lock(runtimeMu);
  if (conn) {
    if (agent && agent->log) agent->log->Warn("Can't start already started candidateBase");
    return;
  }
  currAgent = agent;
  if (agent) {
    tcpPriorityOffset = agent->tcpPriorityOffset;
    log = agent->log;
  }
  conn = std::move(socket_conn);
  // Must exist before either way of reading begins, since both consult closeCtx.
  std::tie(closeCtx, closeFn) = Context::WithCancel(Context::Background());
  // The callbacks reach the candidate through a weak pointer. An object not owned by a shared_ptr
  // could never be locked that way, so it falls back to the thread.
  if (dynamic_cast<net::WatchablePacketConn*>(conn.get()) != nullptr && !weak_from_this().expired()) {
    // Served by the input thread; nothing is read before the agent starts
    // its checks.
    watched = true;
    // The weak pointer keeps a start that never comes from holding the candidate alive.
    startWatch = started.AfterDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->watch();
    });
    return;
  }
  receiveThread = StartNamedThread("ice.recv", [this, started] { receive(started); });
}

void Candidate::watch() {
  // Closing may happen between the start signal and this call, and then no watch should begin.
  if (closed.load() || closeCtx.Done()) return;
  auto socket_conn = socket();
  auto* watchable = dynamic_cast<net::WatchablePacketConn*>(socket_conn.get());
  if (watchable == nullptr) return;
  Error err = watchable->WatchReadable([weak = weak_from_this(), socket_weak = std::weak_ptr(socket_conn)] {
    if (auto self = weak.lock()) {
      self->readReady();
    } else if (auto c = socket_weak.lock()) {
      // The candidate went without closing: nobody takes what arrives.
      if (auto* w = dynamic_cast<net::WatchablePacketConn*>(c.get())) w->StopWatching();
    }
  });
  if (err) {
    // A connection that is already closed is an ordinary outcome of closing at the same time, so
    // it is not logged.
    if (!Is(err, net::ErrClosedConn()) && log) log->Warnf("Failed to read from candidate {}: {}", String(), err.text());
    receiveEnded.store(true);
  }
}

// Tells both read loops whether to go on after an error. An oversized datagram is reported as
// dropped and reading continues; a refused connection is passed over unless the candidate is
// closing. Other errors end reading.
bool Candidate::readGoesOn(const Error& err) {
  // Anyone who knows the address can send a datagram of any size, and a
  // port closed at some peer reports itself on the next read: neither ends
  // the candidate, only closing the socket does.
  if (Is(err, net::ErrShortBuffer())) {
    oversized.Drop(log.get(), "candidate " + String(), kReceiveBufferBytes);
    return true;
  }
  return net::IsErrno(err, ECONNREFUSED) && !closeCtx.Done();
}

// Drains the socket on behalf of the watch, in up to four full batches of 16 per wake-up. It
// returns early when a batch comes back short, and stops the watch for good on an error that
// readGoesOn does not accept.
void Candidate::readReady() {
  // A bounded number per wake-up: the watch is level-triggered, so what is
  // left calls again after the other sockets had their turn.
  constexpr size_t kReadsPerWakeup = 64;
  // Datagrams taken per system call.
  constexpr size_t kBatch = 16;
  auto socket_conn = socket();
  auto* watchable = dynamic_cast<net::WatchablePacketConn*>(socket_conn.get());
  if (watchable == nullptr) return;
  // Only the input thread reads into them; made on its first wake-up.
  struct Batch {
    std::vector<ReceiveBuffer> buffers = std::vector<ReceiveBuffer>(kBatch);
    std::array<std::span<uint8_t>, kBatch> views;
    std::array<net::Datagram, kBatch> datagrams;
    Batch() {
      // The views point into the vector's storage, so buffers must not be resized after this.
      for (size_t k = 0; k < kBatch; ++k) views[k] = buffers[k];
    }
  };
  // One batch per thread, shared by the candidates that thread serves, instead of 16 buffers of
  // 8192 bytes for each socket.
  thread_local std::unique_ptr<Batch> batch;
  if (!batch) batch = std::make_unique<Batch>();
  for (size_t taken = 0; taken < kReadsPerWakeup;) {
    auto got = watchable->TryReadBatch(batch->views, batch->datagrams);
    if (!got) {
      const Error& err = got.error();
      if (readGoesOn(err)) {
        // A tolerated error uses up one read of the budget, so a stream of them cannot hold the
        // thread here.
        ++taken;
        continue;
      }
      // Closing sets a passed deadline before it closes the socket.
      if (!closeCtx.Done() && !Is(err, ErrEOF()) && !Is(err, net::ErrClosedConn()) &&
          !Is(err, net::ErrClosedPipe()) && log) {
        log->Warnf("Failed to read from candidate {}: {}", String(), err.text());
      }
      // Without this the level-triggered watch could keep waking the thread for a socket that will
      // not be read again.
      watchable->StopWatching();
      receiveEnded.store(true);
      return;
    }
    for (size_t k = 0; k < *got; ++k) {
      const net::Datagram& d = batch->datagrams[k];
      // A size beyond the buffer means that the tail was cut off, so the packet goes through the
      // same drop report as a short-buffer error and its contents are not used.
      if (d.size > kReceiveBufferBytes) {
        (void)readGoesOn(net::ErrShortBuffer());
        continue;
      }
      // Must be finished with the bytes on return, because the next batch overwrites them.
      handleInboundPacket(std::span<const uint8_t>(batch->buffers[k].data(), d.size), d.from);
    }
    // Fewer than asked: nothing more was waiting.
    if (*got < kBatch) return;
    // A full batch suggests that more is waiting. After four of them taken is 64 and the loop
    // gives way to the other sockets.
    taken += *got;
  }
}

// Body of the receive thread for sockets that cannot be watched: waits for the start, then reads
// one datagram at a time until an error ends it.
void Candidate::receive(Context started) {
  // Sets the flag in a destructor, so that each way out of this function is covered, including
  // closing before the start.
  struct Ended {
    Candidate* c;
    ~Ended() { c->receiveEnded.store(true); }
  } ended{this};
  // Nothing is read before the agent starts its checks; closing ends the wait.
  {
    std::mutex mu;
    std::condition_variable cv;
    auto wake = [&] {
      // Taking the mutex closes the gap between the waiter's check and its sleep; without it a
      // notification landing there would be lost.
      std::lock_guard lock(mu);
      cv.notify_all();
    };
    AfterDoneHandle on_started = started.AfterDone(wake);
    AfterDoneHandle on_closed = closeCtx.AfterDone(wake);
    std::unique_lock lock(mu);
    // The condition is tested before sleeping, so a context that is already done causes no wait.
    cv.wait(lock, [&] { return started.Done() || closeCtx.Done(); });
    // A wake still running needs mu to finish, so it is released before the handles are stopped.
    lock.unlock();
    on_started.Stop();
    on_closed.Stop();
    // Closing wins when both contexts are done, and nothing is read.
    if (closeCtx.Done()) return;
  }
  auto socket_conn = socket();
  if (!socket_conn) return;
  // One buffer serves the whole loop, so the pool is touched only when a receive task begins
  // reading and when it ends.
  std::unique_ptr<ReceiveBuffer> buf = ReceivePool().Get();
  for (;;) {
    auto got = socket_conn->ReadFrom(*buf);
    if (!got) {
      const Error& err = got.error();
      if (readGoesOn(err)) continue;
      if (!Is(err, ErrEOF()) && !Is(err, net::ErrClosedConn()) && !Is(err, net::ErrClosedPipe()) && log) {
        log->Warnf("Failed to read from candidate {}: {}", String(), err.text());
      }
      break;
    }
    handleInboundPacket(std::span<const uint8_t>(buf->data(), got->size), got->from);
  }
  ReceivePool().Put(std::move(buf));
}

// Turns true as soon as closing is requested, whereas contextErr changes only once reading has
// really stopped.
bool Candidate::contextDone() const { return closeCtx.Done(); }

Error Candidate::contextErr() const { return receiveEnded.load() ? ErrRunCanceled() : Error(); }

// Hands out a shared pointer, so callers can block on the socket without holding runtimeMu and the
// object outlives their call.
std::shared_ptr<net::PacketConn> Candidate::socket() const {
  std::lock_guard lock(runtimeMu);
  return conn;
}

// Splits arriving packets in two. STUN messages are decoded, checked and handed to the agent's
// task loop. The rest counts as application data: its source must be a known remote candidate
// before it is delivered and counted.
void Candidate::handleInboundPacket(std::span<const uint8_t> buf, const net::Addr& src) {
  Agent* agent = currAgent;
  if (!agent) return;
  if (stun::IsMessage(buf)) {
    // Decodes from a copy, because the receive buffer is reused for later packets.
    auto msg = stun::Message::Decode(std::vector<uint8_t>(buf.begin(), buf.end()));
    if (!msg) {
      agent->inputWarnings.Warnf(agent->log.get(), "Failed to handle decode ICE from {} to {}: {}", src.String(),
                                 AddrText(addr()), msg.error().text());
      return;
    }
    // A FINGERPRINT, when present, must match.
    if (Error err = stun::CheckFingerprint(*msg); err && !Is(err, stun::ErrAttributeNotFound())) {
      agent->inputWarnings.Warnf(agent->log.get(), "Discarded STUN message from {} to {}: {}", src.String(),
                                 AddrText(addr()), err.text());
      return;
    }
    // Under a phase the message counts as a remote input until handled; a
    // retained relay answers for an earlier generation and goes on without.
    std::function<void()> finish;
    if (auto control = agent->getPhaseControl()) {
      auto [f, ok] = control->beginInput();
      // An input the phase refuses is dropped here, except on a retained relay, which then has no
      // finish to call.
      if (!ok && !retainedRelay.load()) return;
      if (ok) finish = std::move(f);
    }
    auto self = shared_from_this();
    // msg and src are captured by reference, so this depends on Run not returning while the task
    // can still execute.
    Error err = agent->loop->Run(closeCtx, [agent, self, &msg, &src] {
      if (!self->retainedRelay.load() && !agent->phaseAllows(self->NetworkType())) return;
      agent->handleInbound(*msg, self, src);
    });
    // Called whether or not the task ran, so that an input once begun is also ended.
    if (finish) finish();
    // A hand-over abandoned because this candidate closed is no failure while
    // the receive task runs.
    if (err && !(closeCtx.Done() && Is(err, ErrCancelled()))) {
      agent->log->Warnf("Failed to handle message: {}", err.text());
    }
    return;
  }

  if (closed.load()) return;
  std::shared_ptr<CandidatePair> retained_pair;
  // A retained relay takes data only from its own pair's remote address. It neither consults the
  // cache nor asks the agent.
  if (retainedRelay.load()) {
    retained_pair = getRelayReceivePair();
    if (!retained_pair || !retained_pair->Remote->addr() || !addrEqual(src, *retained_pair->Remote->addr())) return;
    retained_pair->Remote->seen(false);
  } else if (!validateSTUNTrafficCache(src)) {
    std::shared_ptr<Candidate> remote;
    auto self = shared_from_this();
    Error err = agent->loop->Run(closeCtx, [&] { remote = agent->validateNonSTUNTraffic(*self, src); });
    if (err) return;
    if (!remote) {
      agent->inputWarnings.Warnf(agent->log.get(), "Discarded message from {}, not a valid remote candidate",
                                 src.String());
      return;
    }
    addRemoteCandidateCache(remote, src);
  }

  if (agent->nativePathEnabled) agent->observeInbound(*this, src);

  auto written = agent->deliverData(buf);
  if (!written) {
    agent->log->Warnf("Failed to write packet: {}", written.error().text());
    return;
  }
  // Zero bytes delivered leaves the counters and the relay observation untouched.
  if (*written < 1) return;

  std::shared_ptr<CandidatePair> selected = agent->getSelectedPair();
  if (!retained_pair) {
    if (auto obs = agent->getSelectedRelayTraffic(); obs && selected && obs->pair == selected &&
                                                     selected->Local.get() == this && selected->Remote->addr() &&
                                                     addrEqual(src, *selected->Remote->addr())) {
      bool expected = false;
      // The exchange succeeds once per observation, so only the first data packet from the
      // selected remote asks for a connectivity check.
      if (obs->received.compare_exchange_strong(expected, true)) agent->requestConnectivityCheck();
    }
  }
  if (retained_pair) {
    // Counts the bytes delivered. A retained relay credits its own pair; otherwise the agent's
    // selected pair gets the credit.
    retained_pair->UpdatePacketReceived(static_cast<int64_t>(*written));
  } else if (selected) {
    selected->UpdatePacketReceived(static_cast<int64_t>(*written));
  }
}

// A hit also refreshes the remote candidate's last-received mark, so this is more than a lookup.
// The entry is copied out first and marked after runtimeMu is released.
bool Candidate::validateSTUNTrafficCache(const net::Addr& addr) {
  std::shared_ptr<Candidate> cached;
  {
    std::lock_guard lock(runtimeMu);
    auto it = remoteCandidateCaches.find(toAddrPort(addr));
    if (it == remoteCandidateCaches.end() || !it->second) return false;
    cached = it->second;
  }
  cached->seen(false);
  return true;
}

void Candidate::addRemoteCandidateCache(const std::shared_ptr<Candidate>& candidate, const net::Addr& addr) {
  // An address already cached keeps its candidate and is only refreshed. The lookup takes
  // runtimeMu itself, so it comes before the lock below.
  if (validateSTUNTrafficCache(addr)) return;
  std::lock_guard lock(runtimeMu);
  remoteCandidateCaches[toAddrPort(addr)] = candidate;
}

void Candidate::replaceRemoteCandidateCacheValues(const Candidate* old_candidate,
                                                  const std::shared_ptr<Candidate>& replacement) {
  std::lock_guard lock(runtimeMu);
  for (auto& [key, value] : remoteCandidateCaches) {
    // Compares by identity and replaces each match, since one candidate may be cached under
    // several addresses. A stale entry would keep marking the old candidate as seen.
    if (value.get() == old_candidate) value = replacement;
  }
}

void Candidate::setRelayReceivePair(std::shared_ptr<CandidatePair> pair) {
  std::lock_guard lock(runtimeMu);
  relayReceivePair = std::move(pair);
}

std::shared_ptr<CandidatePair> Candidate::getRelayReceivePair() const {
  std::lock_guard lock(runtimeMu);
  return relayReceivePair;
}

void Candidate::setSTUNSender(std::shared_ptr<restartSTUNSender> sender) {
  std::lock_guard lock(runtimeMu);
  stunSender_ = std::move(sender);
}

std::shared_ptr<restartSTUNSender> Candidate::stunSender() const {
  std::lock_guard lock(runtimeMu);
  return stunSender_;
}

Result<size_t> Candidate::writeTo(std::span<const uint8_t> data, const Candidate& dest) {
  return writeToObserved(data, dest, nullptr);
}

Result<size_t> Candidate::writeToObserved(std::span<const uint8_t> data, const Candidate& dest,
                                          const std::function<void(size_t, const Error&)>& observer) {
  auto socket_conn = socket();
  // This error stands when the candidate was never given a socket.
  Result<size_t> sent = Fail(net::ErrClosedConn());
  if (socket_conn && dest.addr()) {
    sent = socket_conn->WriteTo(data, *dest.addr());
  } else if (socket_conn) {
    sent = Fail(NewError("candidate has no resolved address: " + dest.String()));
  }
  const size_t count = sent ? *sent : 0;
  const Error err = sent ? Error() : sent.error();
  // Runs before the error is softened. For a failed 100-byte send the observer gets 0 and the
  // error, while the caller gets a successful 0 unless the pipe was closed.
  if (observer) observer(count, err);
  if (!err) {
    seen(true);
    return count;
  }
  if (Is(err, net::ErrClosedPipe())) return Fail(err);
  if (log) log->Infof("Failed to send packet: {}", err.text());
  return count;
}

void Candidate::writeBatchToObserved(std::span<const std::span<const uint8_t>> packets, const Candidate& dest,
                                     std::span<Result<size_t>> results,
                                     const std::function<void(size_t, size_t, const Error&)>& observer) {
  // With 5 packets and 3 results only the first 3 are sent; the smaller span sets the limit.
  const size_t count = std::min(packets.size(), results.size());
  auto socket_conn = socket();
  if (socket_conn && dest.addr()) {
    socket_conn->WriteBatchTo(packets.first(count), *dest.addr(), results.first(count));
  } else {
    const Error err = socket_conn ? NewError("candidate has no resolved address: " + dest.String())
                                  : net::ErrClosedConn();
    // Filled in here so that the loop below treats a missing socket or address like any other send
    // failure.
    for (size_t i = 0; i < count; ++i) results[i] = Fail(err);
  }
  bool any_sent = false;
  for (size_t i = 0; i < count; ++i) {
    const size_t written = results[i] ? *results[i] : 0;
    const Error err = results[i] ? Error() : results[i].error();
    if (observer) observer(i, written, err);
    if (!err) {
      any_sent = true;
      continue;
    }
    // Leaves the error in results[i], the one kind of failure the caller gets to see.
    if (Is(err, net::ErrClosedPipe())) continue;
    if (log) log->Infof("Failed to send packet: {}", err.text());
    results[i] = size_t{0};
  }
  // One mark covers the batch, provided at least one packet went out.
  if (any_sent) seen(true);
}

Error Candidate::setWriteDeadline(net::Deadline deadline) {
  auto socket_conn = socket();
  // Without a socket there is nothing to limit, and that counts as success.
  if (!socket_conn) return Error();
  return socket_conn->SetWriteDeadline(deadline);
}

// Ends reading in a fixed order: flag, context, deadline, socket, then the wait for the reader.
// Closing a candidate that was never started, or closing twice, does nothing and returns no error.
Error Candidate::closeBase() {
  std::shared_ptr<net::PacketConn> socket_conn;
  {
    std::lock_guard lock(runtimeMu);
    if (!conn || closed.load()) return Error();
    // Set under the lock, so one of several concurrent callers goes on. The lock is then released,
    // because the reader takes runtimeMu itself and joining it with the lock held would deadlock.
    closed.store(true);
    socket_conn = conn;
  }
  // Cancelled before the socket is touched, so a reader woken by the deadline can tell closing
  // from a real failure.
  closeFn(Error());
  (void)startWatch.Stop();
  // A deadline of now releases a read that is already blocked.
  Error deadline_err = socket_conn->SetDeadline(std::chrono::steady_clock::now());
  Error close_err = socket_conn->Close();
  if (watched) {
    // Closing ended the watch; this waits for a read under way, unless it
    // is this one, as joining a receive thread would.
    if (auto* w = dynamic_cast<net::WatchablePacketConn*>(socket_conn.get())) w->StopWatching();
    receiveEnded.store(true);
  }
  if (deadline_err) return deadline_err;
  if (close_err) return close_err;
  // A handler on the receive thread may be the one closing, and a thread cannot join itself. After
  // an error above this line is not reached, and the join is left to the destructor.
  if (receiveThread.joinable() && receiveThread.get_id() != std::this_thread::get_id()) receiveThread.join();
  return Error();
}

Error Candidate::close() { return closeBase(); }

// Closes the socket side first and then runs the relay's own close action, whose result takes the
// place of the base result.
Error CandidateRelay::close() {
  Error base = closeBase();
  std::function<Error()> action;
  {
    std::lock_guard lock(runtimeMu);
    action = std::move(onClose);
    // A moved-from function has no guaranteed state; clearing it makes sure that a second close
    // does not run the action again.
    onClose = nullptr;
  }
  // Runs outside the lock, so the action may call methods that take runtimeMu.
  if (action) return action();
  return base;
}

}  // namespace brindlex::ice
