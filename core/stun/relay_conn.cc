/*
 * Presents a TURN allocation as a packet socket. Outbound, WriteTo obtains a permission, then
 * sends a Send indication or, once the peer's channel is bound, ChannelData. Inbound, the Deliver
 * methods queue each packet with its sender in inbound_, where ReadFrom picks it up. Start
 * launches a thread running Maintain, which shares the permission and binding maps with writers
 * under mu_. That lock is released around requests to the server, since channel deliveries need it
 * too. Close ends the thread before it frees the allocation.
 */
#include "core/stun/relay_conn.h"

#include <cstring>

#include "core/net/errors.h"
#include "core/stun/attributes.h"
#include "core/stun/channel_data.h"
#include "core/stun/integrity.h"
#include "core/stun/turn_client.h"

namespace brindlex::stun {

namespace {

using Clock = std::chrono::steady_clock;

// RFC 8656 channel numbers.
constexpr uint16_t kLastChannel = 0x4FFF;
// Inbound packets wait in a buffer of this many bytes at most.
constexpr size_t kInboundLimitBytes = 1 << 20;
// Each queued packet starts with its sender: family, 16 address bytes, port.
constexpr size_t kSenderHeaderSize = 19;
// Pause before a failed refresh or binding is tried again.
constexpr std::chrono::seconds kRetryPause(5);

}  // namespace

// The lifetime is counted from construction, so the object is to be built right after the server's
// answer. No thread runs until Start.
RelayConn::RelayConn(std::shared_ptr<TURNClient> client, net::Addr relayed, net::Addr mapped,
                     std::chrono::seconds lifetime)
    : client_(std::move(client)),
      relayed_(std::move(relayed)),
      mapped_(std::move(mapped)),
      lifetime_(lifetime),
      refreshed_at_(Clock::now()) {
  inbound_.SetLimitSize(kInboundLimitBytes);
}

// The maintenance thread holds a raw this and must be joined before the members go. Close does
// that, and does nothing if it has already run.
RelayConn::~RelayConn() { (void)Close(); }

void RelayConn::Start() {
  maintainer_ = std::thread([this] { Maintain(); });
}

Error RelayConn::SetReadDeadline(net::Deadline d) {
  inbound_.SetReadDeadline(d);
  return {};
}

// Queues one record: family in byte 0, address from byte 1, port in bytes 17 and 18, payload from
// byte 19. An IPv4 address fills bytes 1 to 4 and leaves the other twelve zero. A 5-byte payload
// thus makes a 24-byte record, and an empty one is still queued as a bare header.
void RelayConn::DeliverFromPeer(const net::Addr& peer, std::span<const uint8_t> data) {
  std::vector<uint8_t> packet(kSenderHeaderSize + data.size());
  packet[0] = static_cast<uint8_t>(peer.ip.family());
  auto ip = peer.ip.bytes();
  std::memcpy(packet.data() + 1, ip.data(), ip.size());
  PutU16(packet.data() + 17, peer.port);
  // An empty span may have a null pointer, which memcpy must not get even for zero bytes.
  if (!data.empty()) std::memcpy(packet.data() + kSenderHeaderSize, data.data(), data.size());
  // A full buffer drops the packet, as a socket's receive queue would.
  (void)inbound_.Write(packet);
}

// Data on a number that was never handed out is dropped. The peer is copied so that mu_ is free
// again before the packet is queued.
void RelayConn::DeliverChannelData(uint16_t channel, std::span<const uint8_t> data) {
  net::Addr peer;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(channel);
    if (it == channels_.end()) return;
    peer = it->second;
  }
  DeliverFromPeer(peer, data);
}

// Reads a record into a scratch buffer and splits it into sender and payload. If the payload is
// larger than buf, the part that fits is copied and ErrShortBuffer returned: with a 10-byte buf
// the scratch buffer has 29 bytes, so 10 payload bytes are handed over.
Result<net::Datagram> RelayConn::ReadFrom(std::span<uint8_t> buf) {
  std::vector<uint8_t> packet(kSenderHeaderSize + std::min(buf.size(), net::PacketBuffer::kMaxPacketBytes));
  auto n = inbound_.Read(packet);
  const bool short_buffer = !n && Is(n.error(), net::ErrShortBuffer());
  if (!n && !short_buffer) {
    // Close ends the queue, which shows here as end of file; callers get the closed-connection
    // error of a socket instead.
    if (Is(n.error(), ErrEOF())) return Fail(net::ErrClosedConn());
    return Fail(n.error());
  }
  const size_t size = short_buffer ? packet.size() : *n;
  const size_t family = packet[0];
  net::Addr from = net::Addr::UDP(net::IPAddr::FromBytes(std::span<const uint8_t>(packet.data() + 1, family == 4 ? 4 : 16)),
                                  ReadU16(packet.data() + 17));
  const size_t data_size = size - kSenderHeaderSize;
  std::memcpy(buf.data(), packet.data() + kSenderHeaderSize, data_size);
  if (short_buffer) return Fail(net::ErrShortBuffer());
  return net::Datagram{data_size, std::move(from)};
}

// Sends one request with a peer address for each IP, so the whole list succeeds or fails together.
// The port is 0 because a permission covers an IP, not a port.
Error RelayConn::CreatePermissions(const std::vector<net::IPAddr>& ips) {
  auto response = client_->AuthTransact(Method::kCreatePermission, [&](Message& m) {
    for (const net::IPAddr& ip : ips) AddXorAddress(m, kAttrXorPeerAddress, FromNetAddr(net::Addr::UDP(ip, 0)));
  });
  return response ? Error() : response.error();
}

// Holding permission_mu_ through the transaction makes a second writer to the same new IP wait and
// then find the entry, instead of sending its own request. mu_ is not held meanwhile.
Error RelayConn::EnsurePermission(const net::IPAddr& ip) {
  const std::string key = ip.String();
  std::lock_guard serial(permission_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return net::ErrClosedConn();
    if (permissions_.contains(key)) return {};
  }
  if (Error err = CreatePermissions({ip})) return err;
  std::lock_guard lock(mu_);
  permissions_[key] = Permission{ip, Clock::now()};
  return {};
}

Result<size_t> RelayConn::WriteTo(std::span<const uint8_t> data, const net::Addr& to) {
  if (Error err = EnsurePermission(to.ip)) return Fail(err);
  const std::string key = to.String();
  // Copied out of the binding under mu_, so that the send itself runs without the lock.
  std::optional<uint16_t> channel;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(net::ErrClosedConn());
    auto it = bindings_.find(key);
    // Numbers run from 0x4000 to 0x4FFF, one per peer address and port, and are not reused. After
    // these 4096, further peers stay on Send indications.
    if (it == bindings_.end() && next_channel_ <= kLastChannel) {
      // The number is the peer's from here on: the server relays the peer's
      // data on it as soon as it has bound it, which may be before this
      // side has handled the answer (or at all, when the answer is lost).
      channels_[next_channel_] = to;
      // The empty time points make the binding due at once in Maintain. This packet still goes out
      // as an indication.
      bindings_[key] = Binding{to, next_channel_++, BindState::kWanted, {}, {}};
      cv_.notify_all();
    } else if (it != bindings_.end() && it->second.state == BindState::kBound) {
      channel = it->second.number;
    }
  }
  Error err;
  if (channel) {
    err = client_->WriteToServer(EncodeChannelData(*channel, data, false));
  } else {
    auto id = NewTransactionId();
    if (!id) return Fail(id.error());
    Message indication({Method::kSend, Class::kIndication}, *id);
    AddXorAddress(indication, kAttrXorPeerAddress, FromNetAddr(to));
    indication.Add(kAttrData, data);
    err = client_->WriteToServer(indication.bytes());
  }
  if (err) return Fail(err);
  // Counts the caller's payload, not the bytes added by the framing.
  return data.size();
}

// Also used to renew a binding: repeating the request with the same number and peer extends it on
// the server.
Error RelayConn::Bind(uint16_t number, const net::Addr& peer) {
  auto response = client_->AuthTransact(Method::kChannelBind, [&](Message& m) {
    AddChannelNumber(m, number);
    AddXorAddress(m, kAttrXorPeerAddress, FromNetAddr(peer));
  });
  return response ? Error() : response.error();
}

// A lifetime of 0 deletes the allocation. Otherwise the granted value, which may differ from the
// one asked for, replaces lifetime_ and sets the pace of later refreshes. Takes mu_ itself, so the
// caller must not hold it.
Error RelayConn::RefreshAllocation(std::chrono::seconds lifetime) {
  auto response = client_->AuthTransact(
      Method::kRefresh, [&](Message& m) { AddU32(m, kAttrLifetime, static_cast<uint32_t>(lifetime.count())); });
  if (!response) return response.error();
  if (auto granted = GetU32(*response, kAttrLifetime); granted && lifetime.count() > 0) {
    std::lock_guard lock(mu_);
    lifetime_ = std::chrono::seconds(*granted);
  }
  return {};
}

// The background task: channel bindings as soon as they are wanted, the
// allocation at half its lifetime, permissions and bindings at their
// refresh intervals. Transactions run without mu_ held.
void RelayConn::Maintain() {
  const TURNClientConfig& config = client_->config();
  net::LeveledLogger& log = client_->log();
  std::unique_lock lock(mu_);
  while (!closed_) {
    const auto now = Clock::now();
    auto next = refreshed_at_ + lifetime_ / 2;
    std::vector<std::pair<std::string, Binding>> to_bind;
    for (auto& [key, binding] : bindings_) {
      if (binding.state == BindState::kBinding) continue;
      // A binding never tried has both times at the clock's epoch and is due now. After a failure
      // retry_at holds it back, even if its refresh time has passed.
      const auto due = std::max(binding.retry_at, binding.state == BindState::kBound
                                                      ? binding.bound_at + config.channel_refresh
                                                      : Clock::time_point());
      if (now >= due) {
        // A copy, because the requests are sent after mu_ is released. A bound entry keeps its
        // state during renewal, so writers go on using the channel.
        to_bind.emplace_back(key, binding);
        if (binding.state == BindState::kWanted) binding.state = BindState::kBinding;
      } else {
        next = std::min(next, due);
      }
    }
    std::vector<net::IPAddr> stale_permissions;
    for (const auto& [key, permission] : permissions_) {
      if (now >= permission.installed_at + config.permission_refresh) {
        stale_permissions.push_back(permission.ip);
      } else {
        next = std::min(next, permission.installed_at + config.permission_refresh);
      }
    }
    const bool refresh_allocation = now >= refreshed_at_ + lifetime_ / 2;
    if (to_bind.empty() && stale_permissions.empty() && !refresh_allocation) {
      // Waking early is harmless: the loop checks closed_ and works out all due times again. As
      // closed_ and new bindings are set under mu_, their notification cannot slip in between the
      // check and the wait.
      cv_.wait_until(lock, next);
      continue;
    }
    lock.unlock();
    Error allocation_err;
    if (refresh_allocation) {
      allocation_err = RefreshAllocation(config.lifetime);
      if (allocation_err) {
        log.Warnf("Failed to refresh allocation: {}", allocation_err.text());
      } else {
        log.Debugf("Refresh allocation: lifetime {} s", config.lifetime.count());
      }
    }
    Error permission_err;
    if (!stale_permissions.empty()) {
      permission_err = CreatePermissions(stale_permissions);
      if (permission_err) log.Warnf("Fail to refresh permissions: {}", permission_err.text());
    }
    std::vector<std::pair<std::string, Error>> bind_results;
    for (const auto& [key, binding] : to_bind) {
      Error err = Bind(binding.number, binding.peer);
      if (err) log.Warnf("Failed to bind channel {:#06x}: {}", binding.number, err.text());
      bind_results.emplace_back(key, err);
    }
    lock.lock();
    const auto done = Clock::now();
    // Due time is refreshed_at_ plus half the lifetime, so a failure sets it back to give a short
    // pause. With 600 s, done - 300 + min(75, 5) falls due 5 s after done; with 16 s the pause is
    // 2 s.
    if (refresh_allocation) {
      // A failed refresh is tried again after a pause, well before expiry.
      refreshed_at_ = allocation_err ? done - lifetime_ / 2 + std::min<Clock::duration>(lifetime_ / 8, kRetryPause)
                                     : done;
    }
    // The request covered the whole batch, so one refusal drops all of its permissions.
    for (const net::IPAddr& ip : stale_permissions) {
      auto it = permissions_.find(ip.String());
      if (it == permissions_.end()) continue;
      // A refused refresh drops the permission; the next write asks again.
      if (permission_err) {
        permissions_.erase(it);
      } else {
        it->second.installed_at = done;
      }
    }
    for (const auto& [key, err] : bind_results) {
      auto it = bindings_.find(key);
      if (it == bindings_.end()) continue;
      Binding& binding = it->second;
      if (err) {
        // Indications (or the old channel) go on; the binding is tried
        // again after a pause.
        if (binding.state == BindState::kBinding) binding.state = BindState::kWanted;
        binding.retry_at = done + kRetryPause;
        continue;
      }
      binding.state = BindState::kBound;
      binding.bound_at = done;
      // A channel binding also refreshes the permission of its peer.
      if (auto perm = permissions_.find(binding.peer.ip.String()); perm != permissions_.end()) {
        perm->second.installed_at = done;
      }
    }
  }
}

// The join comes first, since a refresh still under way could otherwise renew the allocation after
// its deletion. Closing inbound_ last ends waiting reads. A failed deletion is logged at most and
// Close still succeeds; if the client was closed earlier, not even that.
Error RelayConn::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  cv_.notify_all();
  if (maintainer_.joinable()) maintainer_.join();
  Error err = RefreshAllocation(std::chrono::seconds(0));
  if (err && !Is(err, net::ErrClosedConn())) client_->log().Warnf("Failed to refresh allocation: {}", err.text());
  inbound_.Close();
  return {};
}

}  // namespace brindlex::stun
