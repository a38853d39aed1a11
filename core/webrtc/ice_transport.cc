/*
 * Wraps one ICE agent as a packet transport. Create configures the agent and hooks its reports to
 * the Events callbacks; Start then supplies the connection that outgoing datagrams use, while
 * incoming ones arrive through a data sink and go to the receive callback. The mutex covers the
 * connection, the mapped state, the closed flag and the callback pointers, and user callbacks are
 * called after it is released. Create must be the way in, because the handlers rely on shared
 * ownership of the transport.
 */
#include "core/webrtc/ice_transport.h"

#include <algorithm>
#include <array>

#include "core/base/thread.h"
#include "core/ice/agent_options.h"

namespace brindlex::webrtc {

namespace {

IceCandidateInfo InfoOf(const ice::Candidate& c) {
  IceCandidateInfo info;
  info.id = c.ID();
  info.type = c.Type();
  info.address = c.Address();
  info.port = static_cast<uint16_t>(c.Port());
  info.protocol = std::string(ice::NetworkShort(c.NetworkType()));
  return info;
}

}  // namespace

const char* IceConnectionStateName(ice::ConnectionState state) {
  switch (state) {
    case ice::ConnectionState::kNew:
      return "new";
    case ice::ConnectionState::kChecking:
      return "checking";
    case ice::ConnectionState::kConnected:
      return "connected";
    case ice::ConnectionState::kCompleted:
      return "completed";
    case ice::ConnectionState::kDisconnected:
      return "disconnected";
    case ice::ConnectionState::kFailed:
      return "failed";
    case ice::ConnectionState::kClosed:
      return "closed";
  }
  // Reached only by a value outside the enumerators above. Leaving out a default case lets a
  // compiler that checks enum switches report a newly added state.
  return "closed";
}

const char* IceGatheringStateName(ice::GatheringState state) {
  switch (state) {
    case ice::GatheringState::kNew:
      return "new";
    case ice::GatheringState::kGathering:
      return "gathering";
    case ice::GatheringState::kComplete:
      return "complete";
  }
  return "new";
}

Result<std::shared_ptr<IceTransport>> IceTransport::Create(IceTransportConfig config, Events events) {
  ice::AgentConfig agent_config;
  agent_config.Urls = std::move(config.urls);
  agent_config.Net = std::move(config.network);
  agent_config.ProxyDialer = std::move(config.proxy_dialer);
  agent_config.LoggerFactory = std::move(config.logger_factory);
  agent_config.IncludeLoopback = config.include_loopback;
  agent_config.IPFilter = std::move(config.ip_filter);
  agent_config.MulticastDNSMode = config.mdns_mode;
  agent_config.NetworkTypes = {ice::NetworkType::kUDP4, ice::NetworkType::kUDP6};
  // relay_only wins even when no server is given. Without it, an empty server list limits
  // gathering to host candidates, and a non-empty one leaves the agent's own choice of types in
  // place.
  if (config.relay_only) {
    agent_config.CandidateTypes = {ice::CandidateType::kRelay};
  } else if (agent_config.Urls.empty()) {
    agent_config.CandidateTypes = {ice::CandidateType::kHost};
  }
  auto agent = ice::newAgentFromConfig(&agent_config, {});
  if (!agent) return Fail(agent.error());
  // The constructor is private, which std::make_shared could not reach.
  std::shared_ptr<IceTransport> t(new IceTransport());
  t->agent_ = *agent;
  // Set before the handlers are registered and not changed afterwards, so the handlers read
  // events_ without the mutex.
  t->events_ = std::move(events);
  // The transport owns the agent, so a shared pointer kept in the agent's handlers would form a
  // cycle and the destructor would not run. A handler that fires after the transport is gone finds
  // the lock empty and does nothing.
  std::weak_ptr<IceTransport> weak = t;
  t->agent_->OnCandidate([weak](const std::shared_ptr<ice::Candidate>& c) {
    if (auto self = weak.lock(); self && self->events_.on_candidate) self->events_.on_candidate(c);
  });
  t->agent_->OnConnectionStateChange([weak](ice::ConnectionState state) {
    if (auto self = weak.lock()) self->HandleConnectionState(state);
  });
  t->agent_->OnSelectedCandidatePairChange(
      [weak](const std::shared_ptr<ice::Candidate>& local, const std::shared_ptr<ice::Candidate>& remote) {
        auto self = weak.lock();
        // Both sides are needed, since InfoOf dereferences them.
        if (!self || !self->events_.on_selected_pair || !local || !remote) return;
        self->events_.on_selected_pair({InfoOf(*local), InfoOf(*remote)});
      });
  return t;
}

IceTransport::~IceTransport() { Close(); }

Result<std::pair<std::string, std::string>> IceTransport::LocalCredentials() {
  return agent_->GetLocalUserCredentials();
}

Error IceTransport::SetServers(std::vector<stun::URI> urls) { return ice::WithUrls(std::move(urls))(*agent_); }

Error IceTransport::Gather() { return agent_->GatherCandidates(); }

Error IceTransport::Start(bool controlling, std::string remote_ufrag, std::string remote_pwd) {
  // Packets go up on the thread that read them, from the first one on, so
  // none waits in the agent's buffer for a reader.
  std::weak_ptr<IceTransport> weak = weak_from_this();
  // Installed before the checks start, so the sink is in place when the first packet is read.
  agent_->SetDataSink(std::make_shared<const ice::Agent::DataSink>([weak](std::span<const uint8_t> packet) {
    if (auto self = weak.lock()) self->Deliver(packet);
  }));
  // The controlling side dials and the controlled side accepts.
  auto conn = controlling ? agent_->StartDial(std::move(remote_ufrag), std::move(remote_pwd))
                          : agent_->StartAccept(std::move(remote_ufrag), std::move(remote_pwd));
  if (!conn) return conn.error();
  std::lock_guard lock(mu_);
  // Close may have run while the agent was starting. Testing the flag under the same lock that
  // stores conn_ means that a closed transport does not gain a connection.
  if (closed_) {
    (void)(*conn)->Close();
    return ErrClosed();
  }
  conn_ = *conn;
  return {};
}

bool IceTransport::started() const {
  std::lock_guard lock(mu_);
  // conn_ is not cleared by Close, so this stays true once Start has succeeded.
  return conn_ != nullptr;
}

Error IceTransport::SetRemoteCredentials(std::string ufrag, std::string pwd) {
  return agent_->SetRemoteCredentials(std::move(ufrag), std::move(pwd));
}

Error IceTransport::AddRemoteCandidate(std::string_view line) {
  auto candidate = ice::UnmarshalCandidate(line);
  if (!candidate) return candidate.error();
  return agent_->AddRemoteCandidate(*candidate);
}

Error IceTransport::Restart(std::string ufrag, std::string pwd) { return agent_->Restart(std::move(ufrag), std::move(pwd)); }

std::optional<SelectedCandidatePair> IceTransport::SelectedPair() {
  auto pair = agent_->getSelectedPair();
  if (!pair || !pair->Local || !pair->Remote) return std::nullopt;
  return SelectedCandidatePair{InfoOf(*pair->Local), InfoOf(*pair->Remote)};
}

std::vector<ice::CandidatePairStats> IceTransport::PairStats() { return agent_->GetCandidatePairsStats(); }

std::optional<ice::CandidatePairStats> IceTransport::SelectedPairStats() {
  return agent_->GetSelectedCandidatePairStats();
}

std::vector<ice::CandidateStats> IceTransport::CandidateStats(bool local) { return agent_->getCandidatesStats(local); }

std::pair<uint64_t, uint64_t> IceTransport::BytesSentReceived() const {
  std::lock_guard lock(mu_);
  if (!conn_) return {0, 0};
  // Sent bytes come from the connection, received ones from the counter that Deliver keeps.
  return {conn_->BytesSent(), received_.load()};
}

Error IceTransport::Send(std::span<const uint8_t> datagram) {
  std::shared_ptr<ice::Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    // The copy keeps the connection alive through the write, which runs without the mutex so that
    // State, Deliver and other senders need not wait for it.
    conn = conn_;
  }
  if (!conn) return {};  // nothing to send over yet, like a pair that is not usable
  auto written = conn->Write(datagram);
  return written ? Error() : written.error();
}

Error IceTransport::SendBatch(std::span<const std::span<const uint8_t>> datagrams) {
  std::shared_ptr<ice::Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    conn = conn_;
  }
  if (!conn || datagrams.empty()) return {};
  // Sized for what one SCTP call writes (a 64 KiB message is about 55
  // packets); a longer batch goes down in parts.
  constexpr size_t kPart = 64;
  // Reused by each part, so a part's errors must be read before the next part overwrites them.
  std::array<Result<size_t>, kPart> results;
  Error first;
  for (size_t at = 0; at < datagrams.size(); at += kPart) {
    // A batch of 150 datagrams goes down as 64, 64 and 22.
    const size_t n = std::min(kPart, datagrams.size() - at);
    conn->WriteBatch(datagrams.subspan(at, n), std::span(results).first(n));
    // Keeps the earliest error only. A failure does not stop the loop, so later parts are still
    // written.
    for (size_t i = 0; i < n && !first; ++i) {
      if (!results[i]) first = results[i].error();
    }
  }
  return first;
}

void IceTransport::OnReceive(ReceiveCallback callback) {
  std::lock_guard lock(mu_);
  // The callback is replaced as a whole. A Deliver that has already copied the old pointer
  // finishes with the old callback, so that one may still run briefly after this returns.
  on_receive_ = std::make_shared<const ReceiveCallback>(std::move(callback));
}

void IceTransport::OnStateChange(StateCallback callback) {
  std::lock_guard lock(mu_);
  on_state_ = std::make_shared<const StateCallback>(std::move(callback));
}

TransportState IceTransport::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Reduces the agent's states to the four that upper layers know and reports twice: the reduced
// state to on_state_ when it changed, then the raw state to the owner.
void IceTransport::HandleConnectionState(ice::ConnectionState state) {
  TransportState mapped;
  switch (state) {
    case ice::ConnectionState::kNew:
      mapped = TransportState::kNew;
      break;
    case ice::ConnectionState::kConnected:
    case ice::ConnectionState::kCompleted:
      mapped = TransportState::kConnected;
      break;
    case ice::ConnectionState::kClosed:
      mapped = TransportState::kClosed;
      break;
    // Checking, disconnected and failed all read as connecting.
    default:
      mapped = TransportState::kConnecting;
  }
  std::shared_ptr<const StateCallback> notify;
  {
    std::lock_guard lock(mu_);
    // Closed is final: any later report is dropped for both receivers.
    if (state_ == TransportState::kClosed) return;
    // A step from connected to completed maps to the same value, so on_state_ stays quiet while
    // the owner still hears of it.
    const bool changed = state_ != mapped;
    state_ = mapped;
    if (changed) notify = on_state_;
  }
  // Called without the mutex, which is not recursive, so the callback may itself call State or
  // Send.
  if (notify && *notify) (*notify)(mapped);
  if (events_.on_connection_state) events_.on_connection_state(state);
}

void IceTransport::Deliver(std::span<const uint8_t> packet) {
  received_.fetch_add(packet.size());
  std::shared_ptr<const ReceiveCallback> receive;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Copied under the lock so that OnReceive can swap the callback while this packet is being
    // handled.
    receive = on_receive_;
  }
  if (receive && *receive) (*receive)(packet);
}

void IceTransport::Close() {
  {
    std::lock_guard lock(mu_);
    // Makes repeated calls harmless; the destructor calls Close again after an explicit one.
    if (closed_) return;
    closed_ = true;
  }
  // Runs without the mutex, because HandleConnectionState and Deliver take it and may be called
  // while the agent shuts down.
  agent_->Close();
  agent_->SetDataSink(nullptr);
}

}  // namespace brindlex::webrtc
