/*
 * Finds addresses for ".local" names and answers for one published name, through one UDP socket
 * per IP family. Packets arrive by a watch callback or on a reader thread; both paths end in
 * Handle, which sends an answer or stores an address in answers_. Query registers its name there,
 * sends, and waits on cv_ until an address, Close or its context ends the wait. mu_ guards that
 * shared state, while send_mu_ keeps an interface choice and the send after it together.
 */
#include "core/stun/mdns_conn.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/net/errors.h"
#include "core/stun/mdns_packet.h"

namespace brindlex::stun {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kAnswerTTLSeconds = 120;
constexpr auto kQueryInterval = std::chrono::seconds(1);
constexpr uint16_t kDnsTypeAny = 255;

net::Addr GroupAddr(int family) {
  if (family == 4) return net::Addr::UDP(net::IPAddr::V4(224, 0, 0, 251), kMdnsPort);
  return net::Addr::UDP(*net::IPAddr::Parse("ff02::fb"), kMdnsPort);
}

// Gives the spelling under which answers_ is stored and searched, so case and one trailing dot
// make no difference: "Host.LOCAL." becomes "host.local".
std::string Key(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key;
}

Error SetInt(int fd, int level, int option, int value, const char* name) {
  if (setsockopt(fd, level, option, &value, sizeof value) != 0) return ErrnoFailure(name, errno);
  return {};
}

// Options every mDNS socket needs before it binds: shared port, one family.
Error PrepareSocket(int fd, int family) {
  Error err = SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt SO_REUSEADDR");
  if (!err) err = SetInt(fd, SOL_SOCKET, SO_REUSEPORT, 1, "setsockopt SO_REUSEPORT");
  if (family == 4) {
    if (!err) err = SetInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255, "setsockopt IP_MULTICAST_TTL");
    // Loopback lets other sockets on this machine, such as a system responder, hear what is sent
    // here.
    if (!err) err = SetInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1, "setsockopt IP_MULTICAST_LOOP");
  } else {
    // Keeps IPv4 traffic off the IPv6 wildcard socket, so each packet is handled under the family
    // stored in its Socket.
    if (!err) err = SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt IPV6_V6ONLY");
    if (!err) err = SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255, "setsockopt IPV6_MULTICAST_HOPS");
    if (!err) err = SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1, "setsockopt IPV6_MULTICAST_LOOP");
  }
  return err;
}

Error JoinGroup(int fd, int family, int ifindex) {
  if (family == 4) {
    ip_mreqn req{};
    req.imr_multiaddr.s_addr = htonl(0xE00000FB);  // 224.0.0.251
    req.imr_ifindex = ifindex;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
      return ErrnoFailure("setsockopt IP_ADD_MEMBERSHIP", errno);
    }
    return {};
  }
  ipv6_mreq req{};
  // The address outlives the span of its bytes.
  const net::Addr group = GroupAddr(6);
  const auto bytes = group.ip.bytes();
  std::copy(bytes.begin(), bytes.end(), req.ipv6mr_multiaddr.s6_addr);
  req.ipv6mr_interface = static_cast<unsigned>(ifindex);
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) != 0) {
    return ErrnoFailure("setsockopt IPV6_JOIN_GROUP", errno);
  }
  return {};
}

// Sets where the socket's next multicast sends go. The choice stays on the socket until changed,
// so callers hold send_mu_ from here to the end of the write.
Error ChooseInterface(int fd, int family, int ifindex) {
  if (family == 4) {
    ip_mreqn req{};
    req.imr_ifindex = ifindex;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) {
      return ErrnoFailure("setsockopt IP_MULTICAST_IF", errno);
    }
    return {};
  }
  return SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, ifindex, "setsockopt IPV6_MULTICAST_IF");
}

// The address an interface answers with: its first of the family, a
// routable one before a link-local one.
std::optional<net::IPAddr> AnswerAddress(const net::Interface& iface, int family) {
  std::optional<net::IPAddr> link_local;
  for (const net::IPNet& net : iface.addrs) {
    if (net.ip.family() != family) continue;
    if (!net.ip.IsLinkLocalUnicast()) return net.ip;
    // Remembered but not returned yet: with fe80::1 listed before 2001:db8::5, the loop goes on
    // and returns the second. Without a routable address the first link-local one is returned, and
    // nullopt if the family is absent.
    if (!link_local) link_local = net.ip;
  }
  return link_local;
}

}  // namespace

MdnsConn::MdnsConn(MdnsConfig config) : config_(std::move(config)) {
  std::shared_ptr<net::LoggerFactory> factory = config_.logger_factory;
  if (!factory) factory = std::make_shared<net::DefaultLoggerFactory>();
  log_ = factory->NewLogger("mdns");
}

Result<std::shared_ptr<MdnsConn>> MdnsConn::Open(MdnsConfig config) {
  if (!config.network) return Fail(NewError("mDNS needs a network"));
  std::shared_ptr<MdnsConn> conn(new MdnsConn(std::move(config)));
  std::vector<Error> failures;
  for (int family : {4, 6}) {
    if ((family == 4 && !conn->config_.ipv4) || (family == 6 && !conn->config_.ipv6)) continue;
    Socket socket;
    socket.family = family;
    auto listen_config = conn->config_.network->CreateListenConfig(
        {.control = [family](std::string_view, const std::string&, int fd) { return PrepareSocket(fd, family); }});
    auto opened = listen_config->ListenPacket(Context::Background(), family == 4 ? "udp4" : "udp6",
                                              family == 4 ? "0.0.0.0:5353" : "[::]:5353");
    if (!opened) {
      conn->log_->Warnf("Failed to open the mDNS socket over IPv{}: {}", family, opened.error().text());
      failures.push_back(opened.error());
      continue;
    }
    socket.conn = *opened;
    // May be null; then no group is joined, the joined list stays empty and SendToGroup falls back
    // to a single plain send.
    auto* raw = dynamic_cast<net::RawConn*>(socket.conn.get());
    for (const net::Interface& iface : conn->config_.interfaces) {
      if (!iface.Has(net::kFlagUp) || !iface.Has(net::kFlagMulticast)) continue;
      Error err = raw ? raw->Control([&](int fd) { return JoinGroup(fd, family, iface.index); })
                      : NewError("the socket gives no access to its options");
      if (err) {
        conn->log_->Warnf("Failed to join the mDNS group over IPv{} on {}: {}", family, iface.name, err.text());
        continue;
      }
      socket.joined.push_back(iface.index);
    }
    conn->sockets_.push_back(std::move(socket));
  }
  if (conn->sockets_.empty()) {
    failures.insert(failures.begin(), NewError("failed to open any mDNS socket"));
    return Fail(Join(failures));
  }
  // Reading starts only now that sockets_ is full: the callbacks and threads keep references to
  // its elements, which a later push_back could move.
  for (const Socket& socket : conn->sockets_) {
    if (auto* watchable = dynamic_cast<net::WatchablePacketConn*>(socket.conn.get())) {
      // A weak pointer keeps the watch from prolonging the connection's life; a successful lock
      // holds the object, and with it the socket, until ReadReady returns.
      std::weak_ptr<MdnsConn> weak = conn;
      Error err = watchable->WatchReadable([weak, &socket] {
        if (auto self = weak.lock()) self->ReadReady(socket);
      });
      if (!err) {
        conn->watched_.push_back(watchable);
        continue;
      }
    }
    conn->readers_.emplace_back([raw = conn.get(), &socket] { raw->ReadLoop(socket); });
  }
  return conn;
}

MdnsConn::~MdnsConn() { (void)Close(); }

Error MdnsConn::Close() {
  {
    // Only the first call does the work; a later one returns success at once, even if the first is
    // still running. The lock is let go before the joins, because a reader takes mu_ in ReadGoesOn
    // and in Handle, and holding it would deadlock.
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  cv_.notify_all();
  std::vector<Error> errs;
  // Closing makes blocked reads return with an error, which lets the joins below finish. closed_
  // is already set, so those errors are not logged.
  for (const Socket& socket : sockets_) errs.push_back(socket.conn->Close());
  for (net::WatchablePacketConn* watchable : watched_) watchable->StopWatching();
  for (std::thread& reader : readers_) reader.join();
  return Join(errs);
}

bool MdnsConn::ReadGoesOn(const Socket& socket, const Error& err, size_t buffer_bytes) {
  if (Is(err, net::ErrShortBuffer())) {
    oversized_.Drop(log_.get(), fmt::format("the mDNS socket over IPv{}", socket.family), buffer_bytes);
    return true;
  }
  std::lock_guard lock(mu_);
  if (!closed_) log_->Warnf("mDNS socket over IPv{} stopped reading: {}", socket.family, err.text());
  return false;
}

void MdnsConn::ReadLoop(const Socket& socket) {
  std::vector<uint8_t> buf(9000);
  for (;;) {
    auto got = socket.conn->ReadFrom(buf);
    if (!got) {
      if (ReadGoesOn(socket, got.error(), buf.size())) continue;
      return;
    }
    Handle(socket, std::span<const uint8_t>(buf.data(), got->size));
  }
}

void MdnsConn::ReadReady(const Socket& socket) {
  auto* watchable = dynamic_cast<net::WatchablePacketConn*>(socket.conn.get());
  // Only the input thread reads into it. A bounded batch per wake-up: what
  // is left calls again after the other sockets had their turn.
  thread_local std::vector<uint8_t> buf(9000);
  for (int i = 0; i < 64; ++i) {
    auto got = watchable->TryReadFrom(buf);
    if (!got) {
      if (ReadGoesOn(socket, got.error(), buf.size())) continue;
      watchable->StopWatching();
      return;
    }
    if (!*got) return;
    Handle(socket, std::span<const uint8_t>(buf.data(), (*got)->size));
  }
}

// Splits by the response flag: queries are checked against the published name without mu_, while
// responses are matched under it against the names being asked for.
void MdnsConn::Handle(const Socket& socket, std::span<const uint8_t> packet) {
  auto message = DecodeDns(packet);
  if (!message) {
    parse_warnings_.Warnf(log_.get(), "failed to parse mDNS packet: {}", message.error().text());
    return;
  }
  if (!(message->flags & kDnsFlagResponse)) {
    if (config_.local_name.empty()) return;
    const uint16_t own_type = socket.family == 4 ? kDnsTypeA : kDnsTypeAAAA;
    for (const DnsQuestion& q : message->questions) {
      // One answer per packet is enough, however many questions match. Only the socket's own
      // record type or ANY counts: a lone AAAA question heard over IPv4 gets no answer there.
      if ((q.type == own_type || q.type == kDnsTypeAny) && DnsNameEqual(q.name, config_.local_name)) {
        Answer(socket);
        return;
      }
    }
    return;
  }
  std::lock_guard lock(mu_);
  if (pending_queries_ == 0) return;
  for (const auto* section : {&message->answers, &message->additionals}) {
    for (const DnsRecord& rec : *section) {
      // The length must fit the type, so that FromBytes gets exactly 4 or 16 bytes.
      const bool address = (rec.type == kDnsTypeA && rec.rdata.size() == 4) ||
                           (rec.type == kDnsTypeAAAA && rec.rdata.size() == 16);
      if (!address) continue;
      auto it = answers_.find(Key(rec.name));
      // Names nobody asked for are ignored, and the first address stays: an entry is invalid only
      // until it is filled.
      if (it == answers_.end() || it->second.valid()) continue;
      it->second = net::IPAddr::FromBytes(rec.rdata);
      // Waiters for different names share cv_, so all are woken and each looks up its own key.
      cv_.notify_all();
    }
  }
}

void MdnsConn::SendToGroup(const Socket& socket, std::span<const uint8_t> message) {
  std::lock_guard lock(send_mu_);
  auto* raw = dynamic_cast<net::RawConn*>(socket.conn.get());
  if (socket.joined.empty() || !raw) {
    (void)socket.conn->WriteTo(message, GroupAddr(socket.family));
    return;
  }
  for (int ifindex : socket.joined) {
    Error err = raw->Control([&](int fd) { return ChooseInterface(fd, socket.family, ifindex); });
    if (!err) {
      auto sent = socket.conn->WriteTo(message, GroupAddr(socket.family));
      if (!sent) err = sent.error();
    }
    if (err) log_->Debugf("Failed to send mDNS message on interface {}: {}", ifindex, err.text());
  }
}

// Builds a separate message for each joined interface, since each carries that interface's own
// address. An interface without an address of this family is passed over.
void MdnsConn::Answer(const Socket& socket) {
  for (int ifindex : socket.joined) {
    auto iface = std::find_if(config_.interfaces.begin(), config_.interfaces.end(),
                              [&](const net::Interface& i) { return i.index == ifindex; });
    if (iface == config_.interfaces.end()) continue;
    auto address = AnswerAddress(*iface, socket.family);
    if (!address) continue;
    DnsMessage response;
    response.flags = kDnsFlagResponse | kDnsFlagAuthoritative;
    auto bytes = address->bytes();
    response.answers.push_back({config_.local_name, socket.family == 4 ? kDnsTypeA : kDnsTypeAAAA,
                                kDnsClassIN | kDnsClassTopBit, kAnswerTTLSeconds,
                                std::vector<uint8_t>(bytes.begin(), bytes.end())});
    auto encoded = EncodeDns(response);
    if (!encoded) {
      log_->Warnf("Failed to build mDNS answer: {}", encoded.error().text());
      return;
    }
    std::lock_guard lock(send_mu_);
    auto* raw = dynamic_cast<net::RawConn*>(socket.conn.get());
    Error err = raw ? raw->Control([&](int fd) { return ChooseInterface(fd, socket.family, ifindex); }) : Error();
    if (!err) {
      auto sent = socket.conn->WriteTo(*encoded, GroupAddr(socket.family));
      if (!sent) err = sent.error();
    }
    if (err) log_->Debugf("Failed to send mDNS answer on interface {}: {}", ifindex, err.text());
  }
}

void MdnsConn::SendQuery(std::string_view name) {
  DnsMessage query;
  query.questions.push_back({std::string(name), kDnsTypeA, kDnsClassIN});
  query.questions.push_back({std::string(name), kDnsTypeAAAA, kDnsClassIN});
  auto encoded = EncodeDns(query);
  if (!encoded) return;
  for (const Socket& socket : sockets_) SendToGroup(socket, *encoded);
}

Result<net::IPAddr> MdnsConn::Query(const Context& ctx, std::string_view name) {
  const std::string key = Key(name);
  if (!key.ends_with(".local")) return Fail(NewError("mDNS name must end with .local: " + std::string(name)));
  {
    // A trial encoding reports a bad name at once. "a..local" passes the suffix check but has an
    // empty label; SendQuery would drop it silently and the caller would wait until the context
    // ended.
    DnsMessage probe;
    probe.questions.push_back({key, kDnsTypeA, kDnsClassIN});
    if (auto encoded = EncodeDns(probe); !encoded) return Fail(encoded.error());
  }
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ErrClosed());
  // Registered before the first send, since Handle discards responses for names not in answers_.
  // try_emplace keeps an address that an overlapping query for the same name already received.
  ++pending_queries_;
  answers_.try_emplace(key);
  Result<net::IPAddr> result = Fail(ErrClosed());
  // Asks again every second; waits in short steps so a context without a
  // deadline is noticed when it is cancelled.
  auto next_send = Clock::now();
  for (;;) {
    if (closed_) break;
    // Checked before the context, so an address that has arrived is returned even if the deadline
    // has just passed.
    if (auto it = answers_.find(key); it != answers_.end() && it->second.valid()) {
      result = it->second;
      break;
    }
    if (ctx.Done()) {
      result = Fail(ctx.Err());
      break;
    }
    if (Clock::now() >= next_send) {
      next_send = Clock::now() + kQueryInterval;
      // Sending without mu_ lets Handle store a reply meanwhile. No wait would notice that
      // notification, so the loop starts again and checks the state first.
      lock.unlock();
      SendQuery(key);
      lock.lock();
      continue;
    }
    // Sleeps at most 50 ms: 400 ms after a send it wakes at 450, and at 980 it wakes at 1000 to
    // send again.
    auto wake = std::min(next_send, Clock::now() + std::chrono::milliseconds(50));
    if (auto deadline = ctx.Deadline()) wake = std::min(wake, *deadline);
    cv_.wait_until(lock, wake);
  }
  // Answers serve overlapping queries only. The last one out empties the map, so a later Query
  // asks the network afresh.
  if (--pending_queries_ == 0) answers_.clear();
  return result;
}

}  // namespace brindlex::stun
