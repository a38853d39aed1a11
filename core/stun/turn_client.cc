/*
 * Speaks TURN with one server over a connection it closes itself. Listen must come first: it
 * starts the reader thread, whose ReadLoop passes datagrams to Dispatch. Answers go into pending_,
 * where Transact waits for them by transaction ID, and peer data goes to the RelayConn.
 * AuthTransact adds the long-term credentials and handles stale nonces. Allocate uses both to
 * create the relay, which then sends its own requests through this client. mu_ guards the state
 * shared by the reader and the callers.
 */
#include "core/stun/turn_client.h"

#include <fmt/format.h>

#include <cerrno>

#include "core/base/encoding.h"
#include "core/net/errors.h"
#include "core/stun/attributes.h"
#include "core/stun/channel_data.h"
#include "core/stun/integrity.h"
#include "core/stun/relay_conn.h"

namespace brindlex::stun {

namespace {

// Allows four requests in all: the first and three repeats.
constexpr int kStaleNonceRetries = 3;
// More than a UDP payload can have, which is 65507 bytes over IPv4.
constexpr size_t kReadBufferSize = 65536;

std::string TidText(const TransactionId& id) {
  return encoding::HexLower(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

// The TURN error of an error response to a request of this method.
Error ErrorResponse(Method method, const Message& response) {
  // A response without a readable error code is still reported as an error, with number 0 and an
  // empty reason.
  auto code = GetErrorCode(response);
  const int number = code ? code->code : 0;
  const std::string reason = code ? code->reason : std::string();
  return MakeError<net::TURNErrorResponse>(
      fmt::format("{} error response (error {}: {})", MethodName(method), number, reason), number, reason);
}

}  // namespace

// At least one attempt is enforced, because with none Transact would report a timeout without
// having sent anything. The client must live in a shared_ptr, as Allocate calls shared_from_this.
Result<std::shared_ptr<TURNClient>> TURNClient::New(TURNClientConfig config) {
  if (!config.conn) return Fail(NewError("TURN client needs a connection to the server"));
  if (!config.server_addr.ip.valid()) return Fail(NewError("TURN client needs the server's address"));
  if (config.max_attempts < 1) config.max_attempts = 1;
  return std::shared_ptr<TURNClient>(new TURNClient(std::move(config)));
}

TURNClient::TURNClient(TURNClientConfig config) : config_(std::move(config)) {
  std::shared_ptr<net::LoggerFactory> factory = config_.logger_factory;
  if (!factory) factory = std::make_shared<net::DefaultLoggerFactory>();
  log_ = factory->NewLogger("turnc");
}

TURNClient::~TURNClient() { (void)Close(); }

// Works once per client: a second call fails, and so does a call after Close.
Error TURNClient::Listen() {
  std::lock_guard lock(mu_);
  if (closed_) return net::ErrClosedConn();
  if (listening_) return NewError("TURN client is already listening");
  listening_ = true;
  reader_ = std::thread([this] { ReadLoop(); });
  return {};
}

// Setting closed_ first releases waiting transactions and keeps the reader from logging the
// shutdown as a failure. Closing the connection then ends its blocked read, so the join can
// finish. A thread cannot join itself, so a call on the reader thread skips that step.
Error TURNClient::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  cv_.notify_all();
  Error err = config_.conn->Close();
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  // A connection that was closed already counts as success.
  if (err && Is(err, net::ErrClosedConn())) err = {};
  return err;
}

void TURNClient::ReadLoop() {
  std::vector<uint8_t> buf(kReadBufferSize);
  for (;;) {
    auto got = config_.conn->ReadFrom(buf);
    if (!got) {
      // A datagram socket reports an unreachable server as ECONNREFUSED on
      // the next read; the transaction's own timeout decides about that.
      if (Is(got.error(), net::ErrShortBuffer())) {
        oversized_.Drop(log_.get(), "the TURN client's socket", buf.size());
        continue;
      }
      if (net::IsErrno(got.error(), ECONNREFUSED)) continue;
      std::lock_guard lock(mu_);
      if (!closed_) log_->Debugf("TURN client stopped reading: {}", got.error().text());
      // Ends waiting transactions at once instead of letting them run into their timeouts. Later
      // ones see it too, right after their first send.
      read_failure_ = got.error();
      cv_.notify_all();
      return;
    }
    // Only the server speaks on this socket; anything else could forge
    // relayed data or answers.
    if (got->from.ip.Unmap() != config_.server_addr.ip.Unmap() || got->from.port != config_.server_addr.port) {
      input_lines_.Logf(log_.get(), net::LogLevel::kDebug, "Dropped a datagram from {}, which is not the TURN server",
                        got->from.String());
      continue;
    }
    Dispatch(std::span<const uint8_t>(buf.data(), got->size));
  }
}

// Runs on the reader thread. ChannelData is recognised first as it has no STUN header; whatever is
// neither kind is dropped.
void TURNClient::Dispatch(std::span<const uint8_t> datagram) {
  std::shared_ptr<RelayConn> relay;
  {
    std::lock_guard lock(mu_);
    // The shared_ptr keeps the relay alive during delivery. It is null before Allocate has
    // finished or after the relay is gone, and peer data is then dropped.
    relay = relay_.lock();
  }
  if (IsChannelData(datagram)) {
    auto data = DecodeChannelData(datagram);
    if (!data) {
      input_lines_.Logf(log_.get(), net::LogLevel::kDebug, "Failed to decode ChannelData: {}", data.error().text());
      return;
    }
    if (relay) relay->DeliverChannelData(data->channel, data->data);
    return;
  }
  if (!IsMessage(datagram)) return;
  auto message = Message::Decode(datagram);
  if (!message) {
    input_lines_.Logf(log_.get(), net::LogLevel::kDebug, "Failed to decode STUN message: {}", message.error().text());
    return;
  }
  // FINGERPRINT is optional: a message without one passes, one with a wrong value is dropped.
  if (Error err = CheckFingerprint(*message); err && !Is(err, ErrAttributeNotFound())) {
    input_lines_.Logf(log_.get(), net::LogLevel::kDebug, "Dropped a STUN message from the TURN server: {}", err.text());
    return;
  }
  const MessageType type = message->type();
  if (type.cls == Class::kIndication) {
    if (type.method != Method::kData) return;
    auto peer = GetXorAddress(*message, kAttrXorPeerAddress);
    auto data = GetBytes(*message, kAttrData);
    if (!peer || !data) {
      log_->Debug("Data indication without peer address or data");
      return;
    }
    if (relay) relay->DeliverFromPeer(ToNetAddr(*peer), *data);
    return;
  }
  if (type.cls == Class::kRequest) return;
  std::lock_guard lock(mu_);
  auto it = pending_.find(message->transaction_id());
  // An entry that already has a value means a second answer, for example to a retransmission; the
  // first is kept. Answers after the transaction has ended find no entry.
  if (it == pending_.end() || it->second) {
    log_->Debugf("No transaction for {} {}", MethodName(type.method), TidText(message->transaction_id()));
    return;
  }
  it->second = std::move(*message);
  // Transactions of several threads share cv_, so all are woken and each looks for its own ID.
  cv_.notify_all();
}

Error TURNClient::WriteToServer(std::span<const uint8_t> bytes) {
  auto n = config_.conn->WriteTo(bytes, config_.server_addr);
  return n ? Error() : n.error();
}

// Registers the ID before sending, since the reader may see the answer before this thread starts
// to wait. Retransmissions repeat the same bytes and ID, so an answer to any of them matches.
Result<Message> TURNClient::Transact(const Message& request) {
  const TransactionId id = request.transaction_id();
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(net::ErrClosedConn());
    if (!listening_) return Fail(NewError("TURN client is not listening"));
    pending_.emplace(id, std::nullopt);
  }
  // Removes the entry on every way out. Its destructor takes mu_, which works because the lock
  // inside the loop is released before it runs.
  struct Unregister {
    TURNClient* self;
    TransactionId id;
    ~Unregister() {
      std::lock_guard lock(self->mu_);
      self->pending_.erase(id);
    }
  } unregister{this, id};

  const int attempts = config_.reliable ? 1 : config_.max_attempts;
  // A stream waits as long as the whole retransmission schedule would.
  std::chrono::milliseconds wait = config_.rto;
  // Waits double from rto, so n attempts take rto * (2^n - 1): 7 attempts at 500 ms give 500 * 127
  // = 63.5 s. The cap of 16 keeps the shift within an int.
  if (config_.reliable) wait = config_.rto * ((1 << std::min(config_.max_attempts, 16)) - 1);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (Error err = WriteToServer(request.bytes())) return Fail(err);
    std::unique_lock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + wait;
    cv_.wait_until(lock, until, [&] { return closed_ || read_failure_ || pending_[id].has_value(); });
    // Checked before closed_ and read_failure_, so an answer that did arrive is returned even if
    // the client stopped meanwhile.
    if (auto& response = pending_[id]; response) return std::move(*response);
    if (closed_) return Fail(net::ErrClosedConn());
    if (read_failure_) return Fail(read_failure_);
    wait *= 2;
  }
  return Fail(WithCause(fmt::format("all retransmissions failed for {}", TidText(id)), ErrTimeout()));
}

// A nonce is required, while a missing realm leaves the known one in place.
Error TURNClient::SetCredentialsFrom(const Message& response) {
  auto realm = GetText(response, kAttrRealm);
  auto nonce = GetText(response, kAttrNonce);
  if (!nonce) return Wrap("TURN server sent no nonce", nonce.error());
  std::lock_guard lock(mu_);
  if (realm) realm_ = *realm;
  nonce_ = *nonce;
  return {};
}

// Builds a new request with a fresh transaction ID on each round. The add callback runs again each
// time, so it must give the same attributes when repeated.
Result<Message> TURNClient::AuthTransact(Method method, const std::function<void(Message&)>& add) {
  for (int attempt = 0;; ++attempt) {
    auto id = NewTransactionId();
    if (!id) return Fail(id.error());
    Message request({method, Class::kRequest}, *id);
    if (add) add(request);
    std::vector<uint8_t> key;
    {
      // Realm, nonce and key are taken under one lock, so that another thread's new credentials
      // cannot mix with the old ones in a request.
      std::lock_guard lock(mu_);
      AddText(request, kAttrUsername, config_.username);
      AddText(request, kAttrRealm, realm_);
      AddText(request, kAttrNonce, nonce_);
      key = LongTermKey(config_.username, realm_, config_.password);
    }
    // The order matters: MESSAGE-INTEGRITY covers the attributes before it, and FINGERPRINT has to
    // be the last one.
    AddMessageIntegrity(request, key);
    AddFingerprint(request);
    auto response = Transact(request);
    if (!response) return response;
    if (response->type().cls == Class::kErrorResponse) {
      auto code = GetErrorCode(*response);
      // Code 438 is a stale nonce, and the response brings a new one. Rounds 0 to 2 retry; a
      // fourth 438 is returned as an error.
      if (code && code->code == 438 && attempt < kStaleNonceRetries) {
        if (Error err = SetCredentialsFrom(*response)) return Fail(err);
        continue;
      }
      return Fail(ErrorResponse(method, *response));
    }
    // The answer to an authenticated request counts only with the integrity
    // of the same key: one without MESSAGE-INTEGRITY may come from anyone.
    if (Error err = CheckMessageIntegrity(*response, key)) {
      return Fail(Wrap(fmt::format("{} response", MethodName(method)), err));
    }
    return response;
  }
}

// The first request goes without credentials, because the realm and nonce come with the server's
// 401. Any other error ends the attempt, and a server that grants it directly skips the second
// request.
Result<std::shared_ptr<RelayConn>> TURNClient::Allocate() {
  {
    std::lock_guard lock(mu_);
    // relay_ is weak, so another allocation is possible once the earlier RelayConn is destroyed.
    if (!relay_.expired()) return Fail(NewError("TURN client already has an allocation"));
  }
  auto add_allocate = [&](Message& m) {
    AddRequestedTransport(m, kProtoUDP);
    AddU32(m, kAttrLifetime, static_cast<uint32_t>(config_.lifetime.count()));
  };
  auto id = NewTransactionId();
  if (!id) return Fail(id.error());
  Message first({Method::kAllocate, Class::kRequest}, *id);
  add_allocate(first);
  AddFingerprint(first);
  auto response = Transact(first);
  if (!response) return Fail(response.error());
  if (response->type().cls == Class::kErrorResponse) {
    auto code = GetErrorCode(*response);
    if (!code || code->code != 401) return Fail(ErrorResponse(Method::kAllocate, *response));
    if (Error err = SetCredentialsFrom(*response)) return Fail(err);
    response = AuthTransact(Method::kAllocate, add_allocate);
    if (!response) return Fail(response.error());
  }
  auto relayed = GetXorAddress(*response, kAttrXorRelayedAddress);
  if (!relayed) return Fail(Wrap("Allocate response has no relayed address", relayed.error()));
  auto mapped = GetXorAddress(*response, kAttrXorMappedAddress);
  auto lifetime = GetU32(*response, kAttrLifetime);
  // The relay owns the client while the client refers to it weakly, which avoids an ownership
  // cycle. A missing mapped address is left empty, and a missing lifetime falls back to the
  // requested one.
  auto conn = std::make_shared<RelayConn>(shared_from_this(), ToNetAddr(*relayed),
                                          mapped ? ToNetAddr(*mapped) : net::Addr{},
                                          std::chrono::seconds(lifetime ? *lifetime : config_.lifetime.count()));
  {
    std::lock_guard lock(mu_);
    relay_ = conn;
  }
  conn->Start();
  return conn;
}

}  // namespace brindlex::stun
