/*
 * Runs OpenSSL as a pure state machine: it reads and writes record queues in memory, and this code
 * moves their contents to and from the connection below. Setup must come first, then Handshake,
 * and only then is the object handed out for Read and Write. TLS and DTLS share this path; a
 * datagram flag selects the method, the buffer size and the retransmission timer. Separate locks
 * for reader, writer and SSL state let one thread wait for input while another sends.
 */
#include "core/net/tls_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>

#include "core/net/errors.h"
#include "core/net/internal/record_bio.h"

namespace brindlex::net {

namespace {

using internal::RecordQueues;

// The text of OpenSSL's oldest queued error, and the queue cleared.
std::string TakeSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // A failure can leave OpenSSL's queue empty, so a general text stands in.
  if (code == 0) return "handshake failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A non-empty pem is the sole source of trust, since the system's paths are then not loaded.
// Entries the store refuses are skipped, and the call fails only when none was added.
Error LoadRoots(SSL_CTX* ctx, const std::string& pem) {
  if (pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return NewError("tls: cannot load system roots: " + TakeSSLError());
    return {};
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference, so this one is released whether or not the add succeeded.
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (added == 0) return NewError("tls: no certificate in the trust store");
  return {};
}

class SSLConn final : public TLSConn {
 public:
  SSLConn(std::shared_ptr<Conn> below, bool datagram) : below_(std::move(below)) { queues_.datagram = datagram; }

  Error Setup(const TLSConfig& config) {
    ctx_.reset(SSL_CTX_new(queues_.datagram ? DTLS_client_method() : TLS_client_method()));
    if (!ctx_) return NewError("tls: " + TakeSSLError());
    SSL_CTX_set_min_proto_version(ctx_.get(), queues_.datagram ? DTLS1_2_VERSION : TLS1_2_VERSION);
    if (config.insecure_skip_verify) {
      SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
    } else {
      // With verification on, a name is mandatory: a valid chain alone would accept a certificate
      // issued for some other host.
      if (config.server_name.empty()) {
        return NewError("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
      }
      SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
      if (Error err = LoadRoots(ctx_.get(), config.root_ca_pem)) return err;
    }
    // SSL_new copies the context's settings, so versions, verification mode and roots must be in
    // place before this call.
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return NewError("tls: " + TakeSSLError());
    BIO* bio = internal::NewRecordBIO(&queues_);
    if (bio == nullptr) return NewError("tls: " + TakeSSLError());
    // Passing the same BIO for both directions hands over a single reference, which SSL_free later
    // releases.
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_connect_state(ssl_.get());
    const bool is_ip = IPAddr::Parse(config.server_name).has_value();
    if (!config.server_name.empty() && !is_ip) SSL_set_tlsext_host_name(ssl_.get(), config.server_name.c_str());
    if (!config.insecure_skip_verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
      const int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, config.server_name.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, config.server_name.c_str(), 0);
      if (ok != 1) return NewError("tls: invalid server name " + config.server_name);
    }
    if (queues_.datagram) {
      // OpenSSL sees only the queue BIO, not a socket, so it is told not to query the path MTU and
      // gets a fixed 1200 bytes to fragment handshake messages by.
      SSL_set_options(ssl_.get(), SSL_OP_NO_QUERY_MTU);
      SSL_set_mtu(ssl_.get(), 1200);
    }
    return {};
  }

  // Before the connection is shared: only the calling thread uses it.
  Error Handshake(const Context& ctx) {
    if (Error err = ctx.Err()) return err;
    // The context's end pulls the deadlines of the connection below in, which
    // wakes a read or write waiting on it.
    handshake_deadline_ = ctx.Deadline();
    below_->SetDeadline(handshake_deadline_);
    // Flag and deadline change under one lock, so ReceiveOnce cannot put a later deadline back
    // once the cancellation has run.
    AfterDoneHandle wake = ctx.AfterDone([this] {
      std::lock_guard lock(deadline_mu_);
      handshake_cancelled_ = true;
      below_->SetDeadline(TimePoint::min());
    });
    Error err = RunHandshake(ctx);
    wake.Stop();
    if (err) {
      // Cancellation shows up as a timed-out read or write below, so an ended context's error
      // takes precedence over whatever the handshake reported.
      if (Error ctx_err = ctx.Err()) return ctx_err;
      return err;
    }
    // Lifts the handshake's deadline, which would otherwise cut off reads and writes on the
    // finished connection.
    below_->SetDeadline(std::nullopt);
    return {};
  }

  // Tries to decrypt from what is queued, and fetches more from below only when SSL wants input.
  // ssl_mu_ is released before any network call, so a reader waiting for data does not stop a
  // writer.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard read_lock(read_mu_);
    for (;;) {
      int n;
      int code;
      bool has_output;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        n = SSL_read(ssl_.get(), buf.data(), static_cast<int>(std::min<size_t>(buf.size(), INT32_MAX)));
        // SSL_get_error inspects this thread's error queue as well as n, hence the clearing before
        // SSL_read and the call under the same lock.
        code = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n);
        has_output = !queues_.out.empty();
      }
      // Reading may answer the peer (a key update): send it in order.
      if (has_output) {
        if (Error err = FlushOrdered()) return Fail(err);
      }
      if (n > 0) return static_cast<size_t>(n);
      if (code == SSL_ERROR_ZERO_RETURN) return Fail(ErrEOF());
      if (code != SSL_ERROR_WANT_READ) return Fail(NewError("tls: " + TakeSSLError()));
      if (Error err = ReceiveOnce()) return Fail(err);
    }
  }

  // write_mu_ covers both encryption and sending: if two threads encrypted records 1 and 2 and
  // sent them as 2, 1, a TLS peer would reject them. ssl_mu_ covers encryption alone, so a slow
  // send does not block decryption. The result counts plaintext bytes, not the larger encrypted
  // size.
  Result<size_t> Write(std::span<const uint8_t> data) override {
    std::lock_guard write_lock(write_mu_);
    std::deque<std::vector<uint8_t>> out;
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      const int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
      if (n <= 0 && !data.empty()) return Fail(NewError("tls: " + TakeSSLError()));
      out.swap(queues_.out);
    }
    if (Error err = SendAll(out)) return Fail(err);
    return data.size();
  }

  Error Close() override {
    {
      // A close_notify, sent without waiting for anything.
      std::unique_lock write_lock(write_mu_, std::try_to_lock);
      // A writer stuck in a send holds write_mu_; waiting for it could block Close, so the notice
      // is skipped and closing the connection below proceeds.
      if (write_lock.owns_lock()) {
        std::deque<std::vector<uint8_t>> out;
        {
          std::lock_guard lock(ssl_mu_);
          // SSL_shutdown is an error while a handshake is unfinished, so a connection that failed
          // early closes without a notice.
          if (SSL_is_init_finished(ssl_.get())) SSL_shutdown(ssl_.get());
          out.swap(queues_.out);
        }
        // A peer that has stopped reading can delay the notice by about 100 ms at most; a send
        // failure is ignored.
        below_->SetWriteDeadline(DeadlineIn(std::chrono::milliseconds(100)));
        (void)SendAll(out);
      }
    }
    return below_->Close();
  }

  Addr LocalAddr() const override { return below_->LocalAddr(); }
  Addr RemoteAddr() const override { return below_->RemoteAddr(); }
  Error SetDeadline(Deadline d) override { return below_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return below_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return below_->SetWriteDeadline(d); }
  Error Control(const std::function<Error(int fd)>& fn) override {
    // The connection below is known only as a Conn, so socket access is looked up at run time. A
    // TLSConn is itself a RawConn, so the call also passes through stacked layers.
    auto* raw = dynamic_cast<RawConn*>(below_.get());
    if (raw == nullptr) return NewError("tls: the connection below has no socket");
    return raw->Control(fn);
  }

  std::string Version() const override {
    std::lock_guard lock(ssl_mu_);
    return SSL_get_version(ssl_.get());
  }

  std::vector<uint8_t> PeerCertificate() const override {
    std::lock_guard lock(ssl_mu_);
    std::vector<uint8_t> der;
    X509* cert = SSL_get1_peer_certificate(ssl_.get());
    if (cert == nullptr) return der;
    // The first call only measures the DER length and the second encodes. It advances the pointer
    // it is given, hence the separate p. Without a certificate the result is empty.
    const int len = i2d_X509(cert, nullptr);
    if (len > 0) {
      der.resize(len);
      uint8_t* p = der.data();
      i2d_X509(cert, &p);
    }
    X509_free(cert);
    return der;
  }

 private:
  // Each pass advances the state machine, sends what it produced, then waits for one chunk of
  // input. An expired DTLS timer starts another pass instead of ending the handshake.
  Error RunHandshake(const Context& ctx) {
    // Bounded by the context: every wait below is a read or write on the
    // connection below, whose deadline the context's end moves to now.
    while (!ctx.Done()) {
      int rc;
      int code;
      std::deque<std::vector<uint8_t>> out;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_.get());
        code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        out.swap(queues_.out);
      }
      // Output goes out before the result is examined: the last handshake message may be produced
      // by the very call that succeeds, and an alert by the one that fails.
      if (Error err = SendAll(out)) return Wrap("tls: handshake", err);
      if (rc == 1) return {};
      if (code != SSL_ERROR_WANT_READ) return HandshakeFailure();
      Deadline timer;
      if (queues_.datagram) {
        timeval tv{};
        // OpenSSL reports the time remaining, so it is added to now: 0 s and 750000 µs give a
        // timer 750 ms ahead. In TLS, or with no timer running, timer stays empty.
        if (DTLSv1_get_timeout(ssl_.get(), &tv) == 1) {
          timer = std::chrono::steady_clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
        }
      }
      Error err = ReceiveOnce(timer);
      if (err && timer && Is(err, ErrDeadline()) && std::chrono::steady_clock::now() >= *timer) {
        // The retransmission timer, not the caller's deadline, ran out.
        std::lock_guard lock(ssl_mu_);
        if (DTLSv1_handle_timeout(ssl_.get()) < 0) return HandshakeFailure();
        continue;
      }
      if (err) return Wrap("tls: handshake", err);
    }
    return ctx.Err();
  }

  Error HandshakeFailure() {
    std::lock_guard lock(ssl_mu_);
    // A recorded verification failure explains the refusal better than the queued protocol error,
    // so it becomes a CertificateError carrying its code.
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return MakeError<CertificateError>(X509_verify_cert_error_string(verify), verify);
    }
    return NewError("tls: " + TakeSSLError());
  }

  // One read from the connection below into the incoming queue. During the
  // handshake a DTLS retransmission timer may end the read earlier than the
  // context's deadline; a cancelled handshake keeps its deadline in the past.
  Error ReceiveOnce(Deadline timer = std::nullopt) {
    // A datagram must fit in one read because its remainder would be lost, so the buffer covers
    // the largest UDP size. The stream size, 18432 bytes, holds a full record with its overhead;
    // shorter reads are fine there.
    std::vector<uint8_t> buf(queues_.datagram ? 65535 : 16384 + 2048);
    auto set_read_deadline = [&](Deadline d) {
      std::lock_guard lock(deadline_mu_);
      if (!handshake_cancelled_) below_->SetReadDeadline(d);
    };
    // The earlier limit wins: with a timer at 1 s and a context ending at 2.5 s the read stops at
    // 1 s; with a context ending at 0.6 s it stops at 0.6 s.
    if (timer) set_read_deadline(handshake_deadline_ ? std::min(*timer, *handshake_deadline_) : *timer);
    Result<size_t> n = below_->Read(buf);
    // Runs only if a timer had replaced the deadline, so reads after the handshake leave the
    // caller's own deadline alone.
    if (timer) set_read_deadline(handshake_deadline_);
    if (!n) return n.error();
    buf.resize(*n);
    std::lock_guard lock(ssl_mu_);
    queues_.in.push_back(std::move(buf));
    return {};
  }

  Error SendAll(const std::deque<std::vector<uint8_t>>& out) {
    // Makes one Write per queued chunk without joining them, because over a datagram connection
    // each Write becomes one datagram.
    for (const auto& chunk : out) {
      auto n = below_->Write(chunk);
      if (!n) return n.error();
    }
    return {};
  }

  // The queue is taken only once write_mu_ is held, so earlier output has already left. A writer
  // may have collected the reader's records meanwhile; the queue is then empty and nothing is
  // sent.
  Error FlushOrdered() {
    std::lock_guard write_lock(write_mu_);
    std::deque<std::vector<uint8_t>> out;
    {
      std::lock_guard lock(ssl_mu_);
      out.swap(queues_.out);
    }
    return SendAll(out);
  }

  const std::shared_ptr<Conn> below_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  // Lock order: read_mu_, then write_mu_, then ssl_mu_.
  std::mutex read_mu_;         // one reader at a time
  std::mutex write_mu_;        // keeps outgoing records in the order SSL made them
  mutable std::mutex ssl_mu_;  // guards ssl_ and queues_
  std::unique_ptr<SSL, SSLFree> ssl_;
  RecordQueues queues_;
  std::mutex deadline_mu_;          // orders the handshake's deadline changes with its cancellation
  bool handshake_cancelled_ = false;  // guarded by deadline_mu_
  Deadline handshake_deadline_;     // the handshake context's; set before the handshake starts
};

Result<std::shared_ptr<TLSConn>> Client(const Context& ctx, std::shared_ptr<Conn> below, const TLSConfig& config,
                                        bool datagram) {
  // below is copied, not moved, because the failure path still needs it to close the connection.
  auto conn = std::make_shared<SSLConn>(below, datagram);
  Error err = conn->Setup(config);
  // The handshake runs only after a successful Setup, and an error from either step takes the same
  // closing path.
  if (!err) err = conn->Handshake(ctx);
  if (err) {
    (void)below->Close();
    return Fail(err);
  }
  return std::shared_ptr<TLSConn>(std::move(conn));
}

}  // namespace

Result<std::shared_ptr<TLSConn>> TLSClient(const Context& ctx, std::shared_ptr<Conn> stream, const TLSConfig& config) {
  return Client(ctx, std::move(stream), config, false);
}

Result<std::shared_ptr<TLSConn>> DTLSClient(const Context& ctx, std::shared_ptr<Conn> datagrams,
                                            const TLSConfig& config) {
  return Client(ctx, std::move(datagrams), config, true);
}

}  // namespace brindlex::net
