/*
 * Runs a DTLS session over a lower packet transport through in-memory record queues. Datagrams
 * from below are handed to OpenSSL, which advances the handshake or yields plaintext for the
 * receive callback; what it queues in reply is flushed down under the same lock. A timer thread
 * begun by Start drives retransmission and the handshake deadline, and ends once the state leaves
 * connecting. Session state and callbacks have separate mutexes, and callbacks are copied out and
 * run with neither held, so they may call back into the transport.
 */
#include "core/webrtc/dtls_transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <optional>

#include "core/base/thread.h"
#include "core/net/internal/record_bio.h"

namespace brindlex::webrtc {

namespace {

using Clock = std::chrono::steady_clock;

// The text of OpenSSL's oldest queued error, and the queue cleared.
std::string TakeSSLError() {
  // SSL_get_error consults this thread's error queue, so entries left behind could make a later,
  // unrelated call look failed.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "handshake failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Reached by OpenSSL through a raw pointer. The expected list lives in config_, which is declared
// before impl_ and so outlives the SSL objects. The mismatch flag lets HandshakeFailure name the
// real cause instead of OpenSSL's general text.
struct VerifyState {
  const std::vector<Fingerprint>* expected = nullptr;
  bool mismatch = false;
};

// Accepts the remote certificate when its digest matches an expected
// fingerprint; the chain itself means nothing for a self-signed identity.
int VerifyFingerprint(X509_STORE_CTX* store, void* arg) {
  auto* verify = static_cast<VerifyState*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (cert != nullptr) {
    for (const Fingerprint& fp : *verify->expected) {
      if (FingerprintMatches(cert, fp)) return 1;
    }
  }
  verify->mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

}  // namespace

struct DtlsTransport::Impl {
  std::mutex mu;  // guards every field below
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  net::internal::RecordQueues queues;
  TransportState state = TransportState::kNew;
  Error failure;
  VerifyState verify;
  Clock::time_point handshake_deadline;

  // SendBatch's records and their views, kept for their capacity.
  std::vector<std::vector<uint8_t>> batch;
  std::vector<std::span<const uint8_t>> batch_spans;

  std::mutex callback_mu;  // guards the two callbacks; never held with mu
  ReceiveCallback on_receive;
  StateCallback on_state;

  // Runs before the members are destroyed, so the BIO that SSL_free releases still has live queues
  // behind it. Both calls accept null, which covers a Setup that stopped partway.
  ~Impl() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  // Writes what SSL queued, one datagram each, in order.
  void Flush(PacketTransport& lower) {
    // The caller holds mu, so the lower transport must not deliver to this one from inside Send:
    // HandleDatagram would wait for the same mutex.
    while (!queues.out.empty()) {
      std::vector<uint8_t> datagram = std::move(queues.out.front());
      queues.out.pop_front();
      (void)lower.Send(datagram);
      queues.Recycle(std::move(datagram));
    }
  }

  // Moves to a final or new state; true when it changed.
  bool Enter(TransportState next, Error why = {}) {
    // Closed and failed are final, so a close after a failure changes nothing and the first reason
    // is kept. Callers notify only on true, which ties each notification to the change that took
    // effect.
    if (state == next || state == TransportState::kClosed || state == TransportState::kFailed) return false;
    state = next;
    if (next == TransportState::kFailed) failure = std::move(why);
    return true;
  }

  Error HandshakeFailure() {
    if (verify.mismatch) return NewError(kFingerprintMismatch);
    return NewError("dtls: handshake failed: " + TakeSSLError());
  }

  // Drives the handshake after new input or a timeout; true on a state change.
  bool Advance() {
    // This consumes the input and queues replies without sending them. Callers must Flush
    // afterwards even when it fails, or the alert that tells the peer would stay in the queue.
    const int rc = SSL_do_handshake(ssl);
    if (rc == 1) return Enter(TransportState::kConnected);
    const int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return false;
    return Enter(TransportState::kFailed, HandshakeFailure());
  }
};

// Shared by the transport and its loop, so the loop can still lock it and read stop after the
// transport is gone.
struct DtlsTransport::Timer {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;   // guarded by mu
  bool poked = false;  // guarded by mu: recompute the wait
  void Poke() {
    std::lock_guard lock(mu);
    // The flag keeps a poke that arrives while the loop is outside its wait from being lost.
    poked = true;
    cv.notify_all();
  }
};

DtlsTransport::DtlsTransport(std::shared_ptr<PacketTransport> lower, DtlsConfig config)
    : lower_(std::move(lower)), config_(std::move(config)), impl_(std::make_unique<Impl>()),
      timer_(std::make_shared<Timer>()) {}

Result<std::shared_ptr<DtlsTransport>> DtlsTransport::Create(std::shared_ptr<PacketTransport> lower,
                                                             DtlsConfig config) {
  if (!config.certificate) return Fail(NewError("dtls: no local certificate"));
  if (config.remote_fingerprints.empty()) return Fail(NewError("dtls: no remote fingerprint"));
  if (!config.logger) config.logger = DiscardLogger();
  std::shared_ptr<DtlsTransport> t(new DtlsTransport(std::move(lower), std::move(config)));
  if (Error err = t->Setup()) return Fail(err);
  // A weak reference keeps the lower transport from holding this one alive, and a callback that
  // comes after destruction finds nothing to lock. Registration waits until Setup has succeeded,
  // so the handlers find a complete SSL object.
  std::weak_ptr<DtlsTransport> weak = t;
  t->lower_->OnReceive([weak](std::span<const uint8_t> datagram) {
    if (auto self = weak.lock()) self->HandleDatagram(datagram);
  });
  t->lower_->OnStateChange([weak](TransportState state) {
    if (auto self = weak.lock()) self->HandleLowerState(state);
  });
  return t;
}

Error DtlsTransport::Setup() {
  Impl& im = *impl_;
  im.verify.expected = &config_.remote_fingerprints;
  im.queues.datagram = true;
  im.ctx = SSL_CTX_new(DTLS_method());
  if (im.ctx == nullptr) return NewError("dtls: " + TakeSSLError());
  SSL_CTX_set_min_proto_version(im.ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(im.ctx, config_.certificate->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(im.ctx, config_.certificate->key()) != 1) {
    return NewError("dtls: cannot use the local certificate: " + TakeSSLError());
  }
  // The second flag matters in the server role: without it, a client that presents no certificate
  // would be let through, because the verify callback does not run when there is nothing to
  // verify.
  SSL_CTX_set_verify(im.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(im.ctx, VerifyFingerprint, &im.verify);
  SSL_CTX_set_read_ahead(im.ctx, 1);
  // No media rides this transport, but some peers (werift) fail a handshake
  // whose server selected no SRTP protection profile, so the extension is
  // offered and answered like a browser does; no keys are ever exported.
  if (SSL_CTX_set_tlsext_use_srtp(im.ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0) {
    return NewError("dtls: cannot offer SRTP profiles: " + TakeSSLError());
  }
  im.ssl = SSL_new(im.ctx);
  if (im.ssl == nullptr) return NewError("dtls: " + TakeSSLError());
  BIO* bio = net::internal::NewRecordBIO(&im.queues);
  if (bio == nullptr) return NewError("dtls: " + TakeSSLError());
  // One BIO serves both directions. SSL_set_bio takes ownership, so SSL_free releases it and
  // nothing else here may.
  SSL_set_bio(im.ssl, bio, bio);
  // The BIO works on queues, not on a socket that could report a path MTU, so the query is turned
  // off and the configured size is set by hand.
  SSL_set_options(im.ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(im.ssl, static_cast<long>(config_.mtu));
  DTLS_set_link_mtu(im.ssl, static_cast<long>(config_.mtu));
  // DTLS_method fits either role, and SSL_do_handshake fails until one has been chosen.
  if (config_.role == DtlsRole::kClient) {
    SSL_set_connect_state(im.ssl);
  } else {
    SSL_set_accept_state(im.ssl);
  }
  return {};
}

DtlsTransport::~DtlsTransport() {
  {
    // Setting stop under the timer's lock means the loop cannot miss it between testing the flag
    // and going to sleep.
    std::lock_guard lock(timer_->mu);
    timer_->stop = true;
    timer_->cv.notify_all();
  }
  if (timer_thread_.joinable()) {
    // The loop briefly holds a strong reference. If that is the last one, this destructor runs on
    // the timer thread, which cannot join itself.
    if (timer_thread_.get_id() == std::this_thread::get_id()) {
      timer_thread_.detach();  // the loop touches only the shared timer from here on
    } else {
      timer_thread_.join();
    }
  }
}

Error DtlsTransport::Start() {
  bool changed = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->state != TransportState::kNew) return NewError("dtls: transport already started");
    impl_->state = TransportState::kConnecting;
    impl_->handshake_deadline = Clock::now() + config_.handshake_timeout;
    // Only the client speaks first; a server waits for HandleDatagram to bring the first flight.
    if (config_.role == DtlsRole::kClient) changed = impl_->Advance();
    impl_->Flush(*lower_);
  }
  // If the step above already failed, the first TimerStep returns nullopt and the thread ends at
  // once.
  timer_thread_ = StartNamedThread("webrtc.dtls.timer", [weak = weak_from_this(), timer = timer_] {
    TimerLoop(weak, timer);
  });
  StateCallback notify;
  {
    std::lock_guard lock(impl_->callback_mu);
    notify = impl_->on_state;
  }
  if (notify) notify(TransportState::kConnecting);
  if (changed && notify) notify(State());
  return {};
}

void DtlsTransport::TimerLoop(std::weak_ptr<DtlsTransport> weak, std::shared_ptr<Timer> timer) {
  for (;;) {
    std::optional<std::chrono::milliseconds> wait;
    // The strong reference lasts for this block only, so the transport can be destroyed while the
    // loop sleeps.
    if (auto self = weak.lock()) {
      wait = self->TimerStep();
    }
    if (!wait) return;
    std::unique_lock lock(timer->mu);
    auto woken = [&] { return timer->stop || timer->poked; };
    if (wait->count() == 0) {
      timer->cv.wait(lock, woken);
    } else {
      timer->cv.wait_for(lock, *wait, woken);
    }
    if (timer->stop) return;
    timer->poked = false;
  }
}

std::optional<std::chrono::milliseconds> DtlsTransport::TimerStep() {
  bool changed = false;
  std::optional<std::chrono::milliseconds> wait;
  {
    std::lock_guard lock(impl_->mu);
    Impl& im = *impl_;
    // Once connected, a lost final flight is answered from the receive path.
    if (im.state != TransportState::kConnecting) return std::nullopt;
    const auto now = Clock::now();
    if (now >= im.handshake_deadline) {
      changed = im.Enter(TransportState::kFailed, NewError("dtls: handshake timed out"));
    } else {
      timeval tv{};
      // A result of 1 with zero time left means the flight's timer has expired; with no timer
      // armed the result is not 1. Handling the timeout queues the last flight again, hence the
      // Flush.
      if (DTLSv1_get_timeout(im.ssl, &tv) == 1 && tv.tv_sec == 0 && tv.tv_usec == 0) {
        if (DTLSv1_handle_timeout(im.ssl) < 0) {
          changed = im.Enter(TransportState::kFailed, im.HandshakeFailure());
        }
        im.Flush(*lower_);
      }
      if (!changed) {
        // The sleep ends at the nearer of the deadline and the next retransmission, read again
        // because handling a timeout rearms it. With 30000 ms to the deadline and 1 s plus 500000
        // µs on the timer, it is 1500 ms.
        auto until = std::chrono::duration_cast<std::chrono::milliseconds>(im.handshake_deadline - now);
        if (DTLSv1_get_timeout(im.ssl, &tv) == 1) {
          until = std::min(until, std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000));
        }
        // A remainder below one millisecond truncates to 0, which TimerLoop takes as a wait
        // without a limit, so the result is raised to 1.
        wait = std::max(until, std::chrono::milliseconds(1));
      }
    }
  }
  if (changed) {
    StateCallback notify;
    {
      std::lock_guard lock(impl_->callback_mu);
      notify = impl_->on_state;
    }
    // failure() locks mu itself, so it is called after the block that held it.
    config_.logger->Warn(failure().text());
    if (notify) notify(TransportState::kFailed);
    return std::nullopt;
  }
  return wait;
}

namespace {

// The plaintext of one datagram's records: their bytes end to end, and where
// each record ends. One is kept per thread for its capacity; a call made
// from within a delivery finds none kept and makes its own.
struct Plaintext {
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;
};

thread_local Plaintext spare_plaintext;

}  // namespace

void DtlsTransport::HandleDatagram(std::span<const uint8_t> datagram) {
  Plaintext plaintext = std::move(spare_plaintext);
  // The spare still holds the previous datagram's bytes; clearing drops them but keeps the
  // capacity.
  plaintext.bytes.clear();
  plaintext.ends.clear();
  bool changed = false;
  TransportState now;
  {
    std::lock_guard lock(impl_->mu);
    Impl& im = *impl_;
    // Datagrams that come before Start or after the end are dropped here.
    if (im.state != TransportState::kConnecting && im.state != TransportState::kConnected) return;
    // The view is taken back before the lock is released, so no later SSL call reads a datagram
    // whose delivery is over.
    im.queues.lent = datagram;
    if (im.state == TransportState::kConnecting) changed = im.Advance();
    // Not an else: application records can follow in the datagram that completes the handshake,
    // and are read at once.
    if (im.state == TransportState::kConnected) {
      // A DTLS record carries at most 16384 bytes of plaintext, so each SSL_read returns one
      // record whole.
      uint8_t buf[16384];
      for (;;) {
        const int n = SSL_read(im.ssl, buf, sizeof buf);
        if (n > 0) {
          plaintext.bytes.insert(plaintext.bytes.end(), buf, buf + n);
          plaintext.ends.push_back(plaintext.bytes.size());
          continue;
        }
        const int err = SSL_get_error(im.ssl, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
        if (err == SSL_ERROR_ZERO_RETURN) {
          // Enter stands left of the || so that it runs even when the handshake already changed
          // the state in this call.
          changed = im.Enter(TransportState::kClosed) || changed;
        } else {
          changed = im.Enter(TransportState::kFailed, NewError("dtls: " + TakeSSLError())) || changed;
        }
        break;
      }
    }
    // A record that arrives after the state ended (or stray bytes) is dropped.
    im.queues.lent = {};
    im.queues.in.clear();
    im.Flush(*lower_);
    now = im.state;
  }
  // Wakes the timer thread, whose next step finds the handshake over and ends the loop.
  if (changed) timer_->Poke();
  ReceiveCallback receive;
  StateCallback notify;
  {
    std::lock_guard lock(impl_->callback_mu);
    receive = impl_->on_receive;
    notify = impl_->on_state;
  }
  if (changed && now == TransportState::kFailed) config_.logger->Warn(failure().text());
  // Data that came with the closing record still goes up first.
  if (changed && now == TransportState::kConnected && notify) notify(now);
  if (receive) {
    // Records of 5 and 3 bytes leave ends of 5 and 8, and go up as bytes 0 to 4 and 5 to 7. An
    // empty list delivers nothing.
    size_t begin = 0;
    for (size_t end : plaintext.ends) {
      receive(std::span<const uint8_t>(plaintext.bytes).subspan(begin, end - begin));
      begin = end;
    }
  }
  if (changed && now != TransportState::kConnected && notify) notify(now);
  spare_plaintext = std::move(plaintext);
}

void DtlsTransport::HandleLowerState(TransportState state) {
  // A lower transport that connects is ignored, since only Start begins the handshake.
  if (state != TransportState::kFailed && state != TransportState::kClosed) return;
  bool changed;
  {
    std::lock_guard lock(impl_->mu);
    changed = state == TransportState::kFailed
                  ? impl_->Enter(TransportState::kFailed, NewError("dtls: the transport below failed"))
                  : impl_->Enter(TransportState::kClosed);
  }
  if (!changed) return;
  timer_->Poke();
  StateCallback notify;
  {
    std::lock_guard lock(impl_->callback_mu);
    notify = impl_->on_state;
  }
  if (notify) notify(State());
}

Error DtlsTransport::Send(std::span<const uint8_t> datagram) {
  std::lock_guard lock(impl_->mu);
  Impl& im = *impl_;
  if (im.state == TransportState::kClosed) return ErrClosed();
  if (im.state != TransportState::kConnected) return NewError("dtls: transport is not connected");
  if (datagram.empty()) return NewError("dtls: empty record");
  const int n = SSL_write(im.ssl, datagram.data(), static_cast<int>(datagram.size()));
  if (n <= 0) {
    std::string why = TakeSSLError();
    // Every path that queues output empties the queue before releasing mu, so this drops only what
    // the failed write left.
    im.queues.out.clear();
    return NewError("dtls: write failed: " + why);
  }
  im.Flush(*lower_);
  return {};
}

Error DtlsTransport::SendBatch(std::span<const std::span<const uint8_t>> datagrams) {
  std::lock_guard lock(impl_->mu);
  Impl& im = *impl_;
  if (im.state == TransportState::kClosed) return ErrClosed();
  if (im.state != TransportState::kConnected) return NewError("dtls: transport is not connected");
  // A bad datagram does not stop the batch: the others are still written, and the first error is
  // returned at the end.
  Error first;
  for (const auto& datagram : datagrams) {
    if (datagram.empty()) {
      if (!first) first = NewError("dtls: empty record");
      continue;
    }
    // If two records are queued and the third write fails, the queue is cut back to two.
    const size_t before = im.queues.out.size();
    const int n = SSL_write(im.ssl, datagram.data(), static_cast<int>(datagram.size()));
    if (n <= 0) {
      std::string why = TakeSSLError();
      // What the failed write queued (if anything) goes; earlier records stay.
      while (im.queues.out.size() > before) im.queues.out.pop_back();
      if (!first) first = NewError("dtls: write failed: " + why);
    }
  }
  std::vector<std::vector<uint8_t>>& records = im.batch;
  records.clear();
  while (!im.queues.out.empty()) {
    records.push_back(std::move(im.queues.out.front()));
    im.queues.out.pop_front();
  }
  std::vector<std::span<const uint8_t>>& spans = im.batch_spans;
  // The spans view the records' buffers, so the records must stay untouched until SendBatch
  // returns. The spans are cleared before those buffers are recycled.
  spans.assign(records.begin(), records.end());
  // As in Send, a datagram lost below is DTLS's and SCTP's to recover.
  (void)lower_->SendBatch(spans);
  spans.clear();
  for (std::vector<uint8_t>& record : records) im.queues.Recycle(std::move(record));
  records.clear();
  return first;
}

void DtlsTransport::OnReceive(ReceiveCallback callback) {
  // A delivery that has already copied the old callback can still run it after this returns, so
  // what that callback uses must live longer.
  std::lock_guard lock(impl_->callback_mu);
  impl_->on_receive = std::move(callback);
}

void DtlsTransport::OnStateChange(StateCallback callback) {
  std::lock_guard lock(impl_->callback_mu);
  impl_->on_state = std::move(callback);
}

TransportState DtlsTransport::State() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

Error DtlsTransport::failure() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failure;
}

void DtlsTransport::Close() {
  bool changed;
  {
    std::lock_guard lock(impl_->mu);
    Impl& im = *impl_;
    if (im.state == TransportState::kConnected) {
      // One call queues close_notify and does not wait for the peer's. It has to come before
      // Enter, while the state still says connected.
      SSL_shutdown(im.ssl);
      im.Flush(*lower_);
    }
    changed = im.Enter(TransportState::kClosed);
  }
  {
    std::lock_guard lock(timer_->mu);
    // The timer is told to stop even if the state was already final. The thread is joined later,
    // in the destructor.
    timer_->stop = true;
    timer_->cv.notify_all();
  }
  if (!changed) return;
  StateCallback notify;
  {
    std::lock_guard lock(impl_->callback_mu);
    notify = impl_->on_state;
  }
  if (notify) notify(TransportState::kClosed);
}

}  // namespace brindlex::webrtc
