/*
 * Negotiates one data channel section and drives the transports below it. Setup stacks ICE, the
 * mux, a late-bound transport, SCTP and the channels; EnsureDtls puts DTLS in between once an
 * answer has fixed its role. A description is parsed, checked against the signaling state, applied
 * to the transports, and only then recorded. Transport events come back through the Handle
 * methods, which change state under mu_ and queue callbacks in that same order. Negotiation
 * methods hold negotiation_mu_ throughout but release mu_ around calls that start or change a
 * transport, so they look at closed_ again afterwards.
 */
#include "core/webrtc/peer_connection.h"

#include <openssl/rand.h>

#include <algorithm>

namespace brindlex::webrtc {

namespace {

Error Closed() { return NewError("peer connection is closed"); }

// Flattens the servers into one entry per URL, each carrying its server's credentials: a server
// with two URLs and another with one give three entries. The first URL that does not parse fails
// the whole list; no servers at all give an empty list, not an error.
Result<std::vector<stun::URI>> ServerURIs(const Configuration& configuration) {
  std::vector<stun::URI> uris;
  for (const IceServer& server : configuration.ice_servers) {
    for (const std::string& url : server.urls) {
      auto uri = stun::ParseURI(url);
      if (!uri) return Fail(uri.error());
      uri->username = server.username;
      uri->password = server.credential;
      uris.push_back(std::move(*uri));
    }
  }
  return uris;
}

// Parses in two stages, text to SDP and SDP to parameters. Another SCTP port is refused here,
// before the description can change any state.
Result<DataChannelParams> ReadDescription(const SessionDescription& description) {
  auto sdp = ParseSdp(description.sdp);
  if (!sdp) return Fail(sdp.error());
  auto params = ReadDataChannelParams(*sdp);
  if (!params) return Fail(params.error());
  if (params->sctp_port != kSctpPort) {
    return Fail(NewError("peer connection: SCTP port " + std::to_string(params->sctp_port) + " is not supported"));
  }
  return params;
}

// A provisional answer counts as an answer, so it already starts ICE and DTLS without waiting for
// the final one.
bool IsAnswer(SdpType type) { return type == SdpType::kAnswer || type == SdpType::kPranswer; }

}  // namespace

// An empty slot means nobody listens, so every event tests its slot before calling it. The struct
// is copied whole by Post.
struct PeerConnection::Callbacks {
  std::function<void(const std::optional<IceCandidateInit>&)> candidate;
  std::function<void(ice::GatheringState)> gathering;
  std::function<void(ice::ConnectionState)> ice;
  std::function<void(PeerConnectionState)> connection;
  std::function<void(SignalingState)> signaling;
  std::function<void(TransportState)> dtls;
  std::function<void(const SelectedCandidatePair&)> selected_pair;
};

PeerConnection::PeerConnection(Configuration configuration, SettingEngine settings)
    : configuration_(std::move(configuration)), settings_(std::move(settings)),
      callbacks_(std::make_unique<Callbacks>()) {}

// Construction takes two steps because Setup needs weak_from_this, which is empty until a
// shared_ptr owns the object. The constructor is private, which rules out make_shared. After a
// failed Setup some layers may be null; Close tests for that.
Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(Configuration configuration, SettingEngine settings) {
  std::shared_ptr<PeerConnection> pc(new PeerConnection(std::move(configuration), std::move(settings)));
  if (Error err = pc->Setup()) {
    pc->Close();
    return Fail(err);
  }
  return pc;
}

Error PeerConnection::Setup() {
  // The URLs are parsed first, so a bad one fails before a certificate or transport is made.
  auto uris = ServerURIs(configuration_);
  if (!uris) return uris.error();
  auto certificate = Certificate::Generate();
  if (!certificate) return certificate.error();
  certificate_ = *certificate;
  RAND_bytes(reinterpret_cast<unsigned char*>(&session_id_), sizeof session_id_);
  // Clears the top two bits, leaving at most 2^62 - 1, so the id also fits a signed 64-bit field.
  session_id_ &= 0x3fffffffffffffffULL;

  IceTransportConfig ice_config;
  ice_config.urls = std::move(*uris);
  ice_config.relay_only = configuration_.ice_transport_policy == IceTransportPolicy::kRelay;
  ice_config.network = settings_.network;
  ice_config.proxy_dialer = settings_.ice_proxy_dialer;
  ice_config.logger_factory = settings_.logger_factory;
  ice_config.include_loopback = settings_.include_loopback;
  ice_config.ip_filter = settings_.ip_filter;
  ice_config.mdns_mode = settings_.mdns_mode;
  // The connection owns the ICE transport, so a strong pointer in these handlers would form a
  // cycle and the destructor would never run. Locking the weak pointer keeps the connection alive
  // for the length of one event.
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  IceTransport::Events events;
  events.on_candidate = [weak](const std::shared_ptr<ice::Candidate>& c) {
    if (auto self = weak.lock()) self->HandleCandidate(c);
  };
  events.on_connection_state = [weak](ice::ConnectionState state) {
    if (auto self = weak.lock()) self->HandleIceState(state);
  };
  events.on_selected_pair = [weak](const SelectedCandidatePair& pair) {
    if (auto self = weak.lock()) {
      self->Post([pair](Callbacks& c) {
        if (c.selected_pair) c.selected_pair(pair);
      });
    }
  };
  auto ice = IceTransport::Create(std::move(ice_config), std::move(events));
  if (!ice) return ice.error();
  ice_ = *ice;

  auto loggers = AdaptLoggerFactory(settings_.logger_factory);
  mux_ = Mux::Create(ice_, LoggerFor(loggers.get(), "mux"));
  late_ = std::make_shared<internal::LateTransport>();
  SctpConfig sctp_config;
  sctp_config.logger = LoggerFor(loggers.get(), "sctp");
  auto sctp = SctpTransport::Create(late_, sctp_config);
  if (!sctp) return sctp.error();
  sctp_ = *sctp;
  // No role is passed yet; EnsureDtls supplies it through SetRole, with the remote side's message
  // size limit.
  channels_ = DataChannels::Create(sctp_, std::nullopt, kDefaultMaxMessageSize, LoggerFor(loggers.get(), "datachannel"));
  return {};
}

// By now weak_from_this no longer locks, so events raised during this teardown find no connection
// and are dropped. After an explicit Close this call returns at once.
PeerConnection::~PeerConnection() { Close(); }

// ---- callbacks

void PeerConnection::OnIceCandidate(std::function<void(const std::optional<IceCandidateInit>&)> callback) {
  // Setting a callback replaces the earlier one, and an empty function removes it. The callbacks
  // have their own mutex, so setting one never waits for a state change under mu_.
  std::lock_guard lock(callbacks_mu_);
  callbacks_->candidate = std::move(callback);
}
void PeerConnection::OnIceGatheringStateChange(std::function<void(ice::GatheringState)> callback) {
  std::lock_guard lock(callbacks_mu_);
  callbacks_->gathering = std::move(callback);
}
void PeerConnection::OnIceConnectionStateChange(std::function<void(ice::ConnectionState)> callback) {
  std::lock_guard lock(callbacks_mu_);
  callbacks_->ice = std::move(callback);
}
void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> callback) {
  std::lock_guard lock(callbacks_mu_);
  callbacks_->connection = std::move(callback);
}
void PeerConnection::OnSignalingStateChange(std::function<void(SignalingState)> callback) {
  std::lock_guard lock(callbacks_mu_);
  callbacks_->signaling = std::move(callback);
}
void PeerConnection::OnDtlsStateChange(std::function<void(TransportState)> callback) {
  std::lock_guard lock(callbacks_mu_);
  callbacks_->dtls = std::move(callback);
}
void PeerConnection::OnSelectedCandidatePairChange(std::function<void(const SelectedCandidatePair&)> callback) {
  std::lock_guard lock(callbacks_mu_);
  callbacks_->selected_pair = std::move(callback);
}
void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
  channels_->OnDataChannel(std::move(callback));
}

void PeerConnection::Post(std::function<void(Callbacks&)> event) {
  // The queued event holds a weak pointer, so a backlog does not keep the connection alive.
  // Callbacks are looked up when the event runs, not when it is posted: one set in between still
  // receives it. They are copied and the lock is dropped before the call, so a callback may set
  // callbacks itself without deadlock.
  events_.Post([weak = weak_from_this(), event = std::move(event)] {
    auto self = weak.lock();
    if (!self) return;
    Callbacks callbacks;
    {
      std::lock_guard lock(self->callbacks_mu_);
      callbacks = *self->callbacks_;
    }
    event(callbacks);
  });
}

// ---- transport events

void PeerConnection::HandleCandidate(const std::shared_ptr<ice::Candidate>& candidate) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  // A null candidate marks the end of gathering. It counts only while gathering runs, so a
  // repeated end, or one that comes after a restart has reset the state to kNew, is ignored.
  if (!candidate) {
    if (gathering_ != ice::GatheringState::kGathering) return;
    gathering_ = ice::GatheringState::kComplete;
    gathering_cv_.notify_all();
    // The end of the candidates is queued before the completed state, so a listener to both sees
    // them in that order.
    Post([](Callbacks& c) {
      if (c.candidate) c.candidate(std::nullopt);
    });
    Post([](Callbacks& c) {
      if (c.gathering) c.gathering(ice::GatheringState::kComplete);
    });
    return;
  }
  IceCandidateInit init;
  init.candidate = "candidate:" + candidate->Marshal();
  init.sdp_mid = mid_;
  init.sdp_mline_index = 0;
  // Stored with the "candidate:" prefix, for later offers and answers and for LocalDescription,
  // which strips it again to compare.
  local_candidates_.push_back(init.candidate);
  if (settings_.candidates_in_agent_order) {
    // This path calls the receiver directly on the current thread. Both mutexes are free by then,
    // so the callback may call back into the connection.
    lock.unlock();
    std::function<void(const std::optional<IceCandidateInit>&)> callback;
    {
      std::lock_guard callbacks_lock(callbacks_mu_);
      callback = callbacks_->candidate;
    }
    if (callback) callback(init);
    return;
  }
  Post([init = std::move(init)](Callbacks& c) {
    if (c.candidate) c.candidate(init);
  });
}

void PeerConnection::HandleIceState(ice::ConnectionState state) {
  {
    std::lock_guard lock(mu_);
    // Repeated states are dropped, so a listener hears of changes only. Posting while mu_ is held
    // keeps the queue in the order of the changes.
    if (closed_ || ice_state_ == state) return;
    ice_state_ = state;
    Post([state](Callbacks& c) {
      if (c.ice) c.ice(state);
    });
    UpdateConnectionStateLocked();
  }
  // MaybeStartDtls locks mu_ itself and the mutex is not recursive, so the scope above has to end
  // first.
  MaybeStartDtls();
}

void PeerConnection::HandleDtlsState(TransportState state) {
  std::lock_guard lock(mu_);
  if (closed_ || dtls_state_ == state) return;
  dtls_state_ = state;
  Post([state](Callbacks& c) {
    if (c.dtls) c.dtls(state);
  });
  UpdateConnectionStateLocked();
}

void PeerConnection::UpdateConnectionStateLocked() {
  // Several combinations of ICE and DTLS states can give the same aggregate, so a change in one
  // layer need not produce an event here. Callers queue the layer's own event first.
  const PeerConnectionState next = AggregateConnectionState(closed_, ice_state_, dtls_state_);
  if (next == state_) return;
  state_ = next;
  Post([next](Callbacks& c) {
    if (c.connection) c.connection(next);
  });
}

void PeerConnection::SetSignalingStateLocked(SignalingState state) {
  // The caller holds mu_. A description that leaves the state as it was causes no event.
  if (signaling_ == state) return;
  signaling_ = state;
  Post([state](Callbacks& c) {
    if (c.signaling) c.signaling(state);
  });
}

// ---- offers and answers

DataChannelParams PeerConnection::OwnParams(const std::string& ufrag, const std::string& pwd,
                                            const std::string& setup) const {
  DataChannelParams params;
  params.mid = mid_;
  params.ice_ufrag = ufrag;
  params.ice_pwd = pwd;
  // Announces that candidates may follow separately, since a description carries just those
  // gathered so far.
  params.ice_options = {"trickle"};
  params.fingerprints = {certificate_->fingerprint()};
  params.setup = setup;
  params.sctp_port = kSctpPort;
  params.max_message_size = kDefaultMaxMessageSize;
  return params;
}

Result<DataChannelParams> PeerConnection::DescriptionParams(std::pair<std::string, std::string> credentials,
                                                           bool restart, const char* setup_before_role) const {
  auto [ufrag, pwd] = std::move(credentials);
  // Fresh credentials are only written into the description here; the agent keeps its current
  // ones. ApplyLocal restarts ICE when it sees the new ufrag, so an offer that is created but
  // never applied disturbs nothing.
  if (restart) {
    auto fresh = ice::makeLocalCredentials("", "");
    if (!fresh) return Fail(fresh.error());
    ufrag = fresh->ufrag;
    pwd = fresh->pwd;
  }
  std::string setup = setup_before_role;
  // Once DTLS exists its role is fixed and overrides the caller's value: a client that makes a
  // later offer writes "active", not "actpass".
  if (dtls_) setup = dtls_->role() == DtlsRole::kClient ? "active" : "passive";
  DataChannelParams params = OwnParams(ufrag, pwd, setup);
  // Candidates gathered so far belong to the old credentials, so a restarting description starts
  // without them.
  if (!restart) {
    params.candidates = local_candidates_;
    params.end_of_candidates = gathering_ == ice::GatheringState::kComplete;
  }
  return params;
}

Result<SessionDescription> PeerConnection::CreateOffer(const OfferOptions& options) {
  std::lock_guard negotiation(negotiation_mu_);
  // Read before mu_ is taken, because this calls into the transport.
  auto credentials = ice_->LocalCredentials();
  if (!credentials) return Fail(credentials.error());
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Closed());
  if (signaling_ != SignalingState::kStable && signaling_ != SignalingState::kHaveLocalOffer) {
    return Fail(NewError("peer connection: cannot create an offer in state " +
                         std::string(SignalingStateName(signaling_))));
  }
  // Before a local description has been applied there is no session to restart, so a request then
  // yields the ordinary credentials. The flag is not cleared here: until an offer is applied,
  // further offers restart too.
  const bool restart = (options.ice_restart || restart_requested_) && !local_ufrag_.empty();
  auto params = DescriptionParams(*credentials, restart, "actpass");
  if (!params) return Fail(params.error());
  made_offer_ = *params;
  // Offers and answers share one counter: a first offer gets version 1 and an answer made after it
  // version 2. A failed attempt uses no number.
  return SessionDescription{SdpType::kOffer, WriteDataChannelDescription(*params, session_id_, ++version_)};
}

Result<SessionDescription> PeerConnection::CreateAnswer() {
  std::lock_guard negotiation(negotiation_mu_);
  auto credentials = ice_->LocalCredentials();
  if (!credentials) return Fail(credentials.error());
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Closed());
  // The second state lets a final answer follow a provisional one already applied.
  if (signaling_ != SignalingState::kHaveRemoteOffer && signaling_ != SignalingState::kHaveLocalPranswer) {
    return Fail(NewError("peer connection: cannot create an answer in state " +
                         std::string(SignalingStateName(signaling_))));
  }
  // A remote offer with new credentials restarts ICE; the answer does too.
  auto params = DescriptionParams(*credentials, remote_restarted_, "active");
  if (!params) return Fail(params.error());
  made_answer_ = *params;
  return SessionDescription{SdpType::kAnswer, WriteDataChannelDescription(*params, session_id_, ++version_)};
}

// ---- applying descriptions

Error PeerConnection::SetLocalDescription(const SessionDescription& description) {
  std::lock_guard negotiation(negotiation_mu_);
  // A rollback has no SDP to read, so it is handled before parsing.
  if (description.type == SdpType::kRollback) {
    std::lock_guard lock(mu_);
    if (closed_) return Closed();
    auto next = NextSignalingState(signaling_, true, SdpType::kRollback);
    if (!next) return next.error();
    SetSignalingStateLocked(*next);
    return {};
  }
  auto params = ReadDescription(description);
  if (!params) return params.error();
  {
    std::lock_guard lock(mu_);
    if (closed_) return Closed();
    // Provisional and final answers are both compared with the last answer made. What is compared
    // is the parsed parameters, not the text.
    const auto& made = description.type == SdpType::kOffer ? made_offer_ : made_answer_;
    if (!made) return NewError("peer connection: no local description of this type was created");
    if (Error err = CheckLocalDescription(*made, *params)) return err;
    if (auto next = NextSignalingState(signaling_, true, description.type); !next) return next.error();
  }
  if (Error err = ApplyLocal(description.type, *params)) return err;
  std::lock_guard lock(mu_);
  if (closed_) return Closed();
  // The dereference relies on the check above: negotiation_mu_ keeps other negotiations from
  // moving signaling_ in between, and a Close in between was caught just before. A failure in
  // ApplyLocal returns earlier and leaves the signaling state and local_ as they were.
  SetSignalingStateLocked(*NextSignalingState(signaling_, true, description.type));
  local_ = description;
  // The restart request is used up only when an offer is applied, and the remote restart only when
  // an answer to it is.
  if (description.type == SdpType::kOffer) restart_requested_ = false;
  if (IsAnswer(description.type)) remote_restarted_ = false;
  return {};
}

Error PeerConnection::SetRemoteDescription(const SessionDescription& description) {
  std::lock_guard negotiation(negotiation_mu_);
  if (description.type == SdpType::kRollback) {
    std::lock_guard lock(mu_);
    if (closed_) return Closed();
    auto next = NextSignalingState(signaling_, false, SdpType::kRollback);
    if (!next) return next.error();
    SetSignalingStateLocked(*next);
    return {};
  }
  auto params = ReadDescription(description);
  if (!params) return params.error();
  {
    std::lock_guard lock(mu_);
    if (closed_) return Closed();
    // Checked before anything is applied, so a description that does not fit the state, such as an
    // answer with no offer outstanding, cannot reach the transports.
    if (auto next = NextSignalingState(signaling_, false, description.type); !next) return next.error();
  }
  if (Error err = ApplyRemote(description.type, *params)) return err;
  std::lock_guard lock(mu_);
  if (closed_) return Closed();
  SetSignalingStateLocked(*NextSignalingState(signaling_, false, description.type));
  remote_ = description;
  return {};
}

Error PeerConnection::ApplyLocal(SdpType type, const DataChannelParams& params) {
  bool restart = false;
  {
    std::lock_guard lock(mu_);
    // An empty local_ufrag_ means this is the first local description, which carries the agent's
    // own credentials and needs no restart. Later, a different ufrag is the sign of one.
    restart = !local_ufrag_.empty() && params.ice_ufrag != local_ufrag_;
  }
  if (restart) {
    if (Error err = ice_->Restart(params.ice_ufrag, params.ice_pwd)) return err;
    std::optional<DataChannelParams> remote;
    std::vector<std::string> remote_candidates;
    {
      std::lock_guard lock(mu_);
      local_candidates_.clear();
      // Back to kNew, so that StartGathering at the end gathers again for the new credentials.
      gathering_ = ice::GatheringState::kNew;
      remote = remote_params_;
      remote_candidates = remote_candidates_;
    }
    // The restart dropped the remote side's credentials and candidates; an
    // answer to a restarting offer applies them again.
    if (IsAnswer(type) && remote) {
      if (Error err = ice_->SetRemoteCredentials(remote->ice_ufrag, remote->ice_pwd)) return err;
      // A candidate the agent refuses is skipped here, so one bad line does not fail the answer.
      for (const std::string& line : remote_candidates) (void)ice_->AddRemoteCandidate(line);
    }
  }
  {
    std::lock_guard lock(mu_);
    // Recorded after the restart succeeded. If it failed, the old value stays and applying the
    // description again tries the restart again.
    local_ufrag_ = params.ice_ufrag;
  }
  if (IsAnswer(type)) {
    std::optional<DataChannelParams> remote;
    {
      std::lock_guard lock(mu_);
      remote = remote_params_;
    }
    if (!remote) return NewError("peer connection: no remote offer");
    // The answering side starts ICE here, as it now has both sides' credentials; the offering side
    // does so in ApplyRemote. A later answer finds ICE running and skips this.
    if (!ice_->started()) {
      // A lite remote side cannot take the controlling role.
      if (Error err = StartIce(remote->ice_lite, *remote)) return err;
    }
    // This is our own setup value: "passive" makes us the DTLS server, anything else the client.
    const DtlsRole role = params.setup == "passive" ? DtlsRole::kServer : DtlsRole::kClient;
    if (Error err = EnsureDtls(role, *remote)) return err;
  }
  // For an offer without a restart this is the only transport work, since the remote credentials
  // and role come with the answer.
  return StartGathering();
}

Error PeerConnection::ApplyRemote(SdpType type, const DataChannelParams& params) {
  bool new_credentials = false;
  {
    std::lock_guard lock(mu_);
    // True for the first remote description as well, but a restart also needs an earlier one. A
    // first offer with ufrag "a" is no restart; a second with "b" is, and a second with "a" is
    // not.
    new_credentials = !remote_params_ || remote_params_->ice_ufrag != params.ice_ufrag;
    if (type == SdpType::kOffer) {
      if (remote_params_ && new_credentials) remote_restarted_ = true;
      // Our answer has to name the section as the offer did, and our trickled candidates use the
      // same mid.
      mid_ = params.mid;
    }
    // With unchanged credentials the list stays, so candidates trickled earlier are still there
    // for a replay.
    if (new_credentials) remote_candidates_.clear();
    remote_params_ = params;
    remote_end_of_candidates_ = params.end_of_candidates;
  }
  if (IsAnswer(type)) {
    // The setup value is settled before ICE starts, so an answer that gives no usable role starts
    // nothing.
    auto role = RoleFromRemoteSetup(params.setup, false);
    if (!role) return role.error();
    if (!ice_->started()) {
      // The side that made the offer takes the controlling role.
      if (Error err = StartIce(true, params)) return err;
    } else if (new_credentials) {
      if (Error err = ice_->SetRemoteCredentials(params.ice_ufrag, params.ice_pwd)) return err;
    }
    if (Error err = EnsureDtls(*role, params)) return err;
  }
  // A restarting remote offer: our answer restarts too, and applying it sets
  // these credentials and candidates again once the old generation is gone.
  return AddRemoteCandidates(params);
}

Error PeerConnection::StartIce(bool controlling, const DataChannelParams& remote) {
  return ice_->Start(controlling, remote.ice_ufrag, remote.ice_pwd);
}

Error PeerConnection::AddRemoteCandidates(const DataChannelParams& remote) {
  for (const std::string& line : remote.candidates) {
    {
      std::lock_guard lock(mu_);
      // Recorded before the agent gets it, for ApplyLocal to replay after a restart. The first
      // line the agent refuses ends the loop and fails the description.
      remote_candidates_.push_back(line);
    }
    if (Error err = ice_->AddRemoteCandidate(line)) return err;
  }
  return {};
}

Error PeerConnection::EnsureDtls(DtlsRole role, const DataChannelParams& remote) {
  {
    std::lock_guard lock(mu_);
    // DTLS is built once. Later answers come through here as well and pass if they keep the role;
    // another role is an error.
    if (dtls_) {
      if (dtls_->role() != role) return NewError("peer connection: the DTLS role cannot change");
      return {};
    }
  }
  DtlsConfig config;
  config.certificate = certificate_;
  config.role = role;
  config.remote_fingerprints = remote.fingerprints;
  config.logger = LoggerFor(AdaptLoggerFactory(settings_.logger_factory).get(), "dtls");
  auto dtls = DtlsTransport::Create(mux_->NewEndpoint(PacketKind::kDtls), std::move(config));
  if (!dtls) return dtls.error();
  // The channels need the role before SCTP starts, because WebRTC derives stream ids from it: even
  // for the DTLS client, odd for the server.
  if (Error err = channels_->SetRole(role, remote.max_message_size)) return err;
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  // SCTP must have its lower transport before it starts, so attaching comes ahead of the Start
  // below.
  if (Error err = late_->Attach(*dtls, [weak](TransportState state) {
        if (auto self = weak.lock()) self->HandleDtlsState(state);
      })) {
    return err;
  }
  if (Error err = sctp_->Start()) return err;
  bool start_now = false;
  {
    std::lock_guard lock(mu_);
    // A Close may have run while the layers were built. It has then already read dtls_, so a
    // transport stored now would not be seen by it.
    if (closed_) return Closed();
    dtls_ = *dtls;
    // The server waits for the client's first flight from the start, so an
    // early one is not lost; the client sends once ICE has a pair.
    if (role == DtlsRole::kServer) start_now = dtls_started_ = true;
  }
  if (start_now) {
    // Runs without mu_, since HandleDtlsState takes it and a state change may be reported from
    // inside Start.
    if (Error err = (*dtls)->Start()) return err;
  }
  // ICE may have connected before dtls_ was set. HandleIceState found nothing to start then and
  // may get no further event, so the check is made again here.
  MaybeStartDtls();
  return {};
}

void PeerConnection::MaybeStartDtls() {
  std::shared_ptr<DtlsTransport> dtls;
  {
    std::lock_guard lock(mu_);
    // Called when ICE changes state and when DTLS is built, in either order; whichever call finds
    // both ready starts it. Setting dtls_started_ under mu_ lets a single caller through. A server
    // has it set already and returns here.
    if (closed_ || !dtls_ || dtls_started_) return;
    if (ice_state_ != ice::ConnectionState::kConnected && ice_state_ != ice::ConnectionState::kCompleted) return;
    dtls_started_ = true;
    dtls = dtls_;
  }
  (void)dtls->Start();
}

Error PeerConnection::StartGathering() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Closed();
    // One gathering per ICE generation: a second description with the same credentials returns
    // here with success.
    if (gathering_ != ice::GatheringState::kNew) return {};
    // Set before Gather is called, because HandleCandidate ignores the end of the candidates in
    // any other state.
    gathering_ = ice::GatheringState::kGathering;
    Post([](Callbacks& c) {
      if (c.gathering) c.gathering(ice::GatheringState::kGathering);
    });
  }
  return ice_->Gather();
}

Error PeerConnection::AddIceCandidate(const IceCandidateInit& candidate) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Closed();
    if (!remote_params_) return NewError("peer connection: no remote description");
    if (!candidate.sdp_mid && !candidate.sdp_mline_index) {
      return NewError("peer connection: a candidate needs sdpMid or sdpMLineIndex");
    }
    // If both are given the mid decides and the index is not looked at. An index alone must be 0,
    // as there is one section.
    if (candidate.sdp_mid ? *candidate.sdp_mid != remote_params_->mid : *candidate.sdp_mline_index != 0) {
      return NewError("peer connection: the candidate names no media section of the remote description");
    }
    // The fragment is optional; without it the candidate is taken as part of the current
    // generation.
    if (candidate.username_fragment && *candidate.username_fragment != remote_params_->ice_ufrag) {
      return NewError("peer connection: the candidate belongs to another ICE generation");
    }
    // Comes after the checks above, so an end mark too must name the section.
    if (candidate.candidate.empty()) {
      remote_end_of_candidates_ = true;
      return {};
    }
  }
  std::string_view line = candidate.candidate;
  // Accepts a whole SDP attribute line: "a=candidate:1 ..." becomes "candidate:1 ...".
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (Error err = ice_->AddRemoteCandidate(line)) return err;
  std::lock_guard lock(mu_);
  // Kept once the agent has accepted it, so a restart can hand it over again.
  remote_candidates_.emplace_back(line);
  return {};
}

void PeerConnection::RestartIce() {
  std::lock_guard lock(mu_);
  // Touches no transport; the flag waits for CreateOffer.
  restart_requested_ = true;
}

Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(std::string label, const DataChannelInit& init) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Closed());
  }
  // The channels exist from Setup on, so this does not depend on a finished negotiation.
  return channels_->CreateDataChannel(std::move(label), init);
}

// ---- configuration and state

Configuration PeerConnection::GetConfiguration() const {
  std::lock_guard lock(mu_);
  return configuration_;
}

Error PeerConnection::SetConfiguration(const Configuration& configuration) {
  std::lock_guard negotiation(negotiation_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return Closed();
    // The policy went into the agent's configuration in Setup, and SetServers passes on just the
    // server list.
    if (configuration.ice_transport_policy != configuration_.ice_transport_policy) {
      return NewError("peer connection: the ICE transport policy cannot change");
    }
  }
  auto uris = ServerURIs(configuration);
  if (!uris) return uris.error();
  if (Error err = ice_->SetServers(std::move(*uris))) return err;
  std::lock_guard lock(mu_);
  // Stored last, so a bad URL or a refusal by the agent leaves the old configuration in place.
  configuration_ = configuration;
  return {};
}

Error PeerConnection::WaitForGatheringComplete(const Context& ctx) {
  // The condition variable knows nothing of ctx, so its end has to notify it. Taking mu_ first
  // keeps the notification from falling between the waiter's test and its sleep, where it would be
  // lost.
  AfterDoneHandle wake = ctx.AfterDone([this] {
    std::lock_guard lock(mu_);
    gathering_cv_.notify_all();
  });
  Error result;
  {
    std::unique_lock lock(mu_);
    gathering_cv_.wait(lock, [&] { return closed_ || ctx.Done() || gathering_ == ice::GatheringState::kComplete; });
    // Closed goes first, then completion: if gathering completed and ctx ended together, the
    // result is success.
    if (closed_) {
      result = Closed();
    } else if (gathering_ == ice::GatheringState::kComplete) {
      result = Error();
    } else {
      result = ctx.Err();
    }
  }
  // Stopped with mu_ free, since the wake callback takes that mutex.
  wake.Stop();
  return result;
}

PeerConnectionState PeerConnection::ConnectionState() const {
  std::lock_guard lock(mu_);
  return state_;
}

ice::ConnectionState PeerConnection::IceConnectionState() const {
  std::lock_guard lock(mu_);
  // Close leaves ice_state_ at its last value and later ICE events are ignored, so closed_ has to
  // override it.
  return closed_ ? ice::ConnectionState::kClosed : ice_state_;
}

ice::GatheringState PeerConnection::IceGatheringState() const {
  std::lock_guard lock(mu_);
  return gathering_;
}

SignalingState PeerConnection::signaling_state() const {
  std::lock_guard lock(mu_);
  return signaling_;
}

std::optional<SessionDescription> PeerConnection::LocalDescription() const {
  std::lock_guard lock(mu_);
  if (!local_) return std::nullopt;
  auto sdp = ParseSdp(local_->sdp);
  // A description that cannot be parsed again, or has no section to add to, is returned as it was
  // applied.
  if (!sdp || sdp->media.empty()) return local_;
  auto& lines = sdp->media[0].lines;
  const auto present = Sdp::Attributes(lines, "candidate");
  for (const std::string& candidate : local_candidates_) {
    // Attributes returns values without their name, so "candidate:1 1 udp ..." is compared as "1 1
    // udp ...". Candidates the description already carried are not added twice.
    const std::string value = candidate.substr(std::string_view("candidate:").size());
    if (std::find(present.begin(), present.end(), value) == present.end()) lines.push_back({'a', candidate});
  }
  if (gathering_ == ice::GatheringState::kComplete && Sdp::Attributes(lines, "end-of-candidates").empty()) {
    lines.push_back({'a', "end-of-candidates"});
  }
  return SessionDescription{local_->type, sdp->ToString()};
}

std::optional<SessionDescription> PeerConnection::RemoteDescription() const {
  std::lock_guard lock(mu_);
  return remote_;
}

std::shared_ptr<DtlsTransport> PeerConnection::dtls_transport() const {
  std::lock_guard lock(mu_);
  return dtls_;
}

std::shared_ptr<SctpTransport> PeerConnection::sctp_transport() const {
  std::lock_guard lock(mu_);
  // sctp_ exists from Setup on but is held back until DTLS is below it.
  return dtls_ ? sctp_ : nullptr;
}

StatsReport PeerConnection::GetStats() {
  StatsReport report;
  report.timestamp = std::chrono::system_clock::now();
  {
    std::lock_guard lock(mu_);
    report.ice_state = IceConnectionStateName(closed_ ? ice::ConnectionState::kClosed : ice_state_);
    report.dtls_state = TransportStateName(dtls_state_);
  }
  // The agent is asked after mu_ is released, so the states and the figures may come from slightly
  // different moments.
  std::tie(report.bytes_sent, report.bytes_received) = ice_->BytesSentReceived();
  report.local_candidates = ice_->CandidateStats(true);
  report.remote_candidates = ice_->CandidateStats(false);
  const auto selected = ice_->SelectedPairStats();
  for (auto& stats : ice_->PairStats()) {
    CandidatePairReport pair;
    // The id and the selected mark are worked out before stats is moved into the report. With no
    // selected pair, no entry is marked and the report's selected id stays empty.
    pair.id = "CP" + stats.LocalCandidateID + "_" + stats.RemoteCandidateID;
    pair.selected = selected && selected->LocalCandidateID == stats.LocalCandidateID &&
                    selected->RemoteCandidateID == stats.RemoteCandidateID;
    if (pair.selected) report.selected_candidate_pair_id = pair.id;
    pair.stats = std::move(stats);
    report.candidate_pairs.push_back(std::move(pair));
  }
  return report;
}

void PeerConnection::Farewell() {
  std::shared_ptr<DtlsTransport> dtls;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    dtls = dtls_;
  }
  // The abort goes first because it travels inside DTLS. closed_ is not set, so a later Close
  // still does the full teardown.
  if (sctp_) sctp_->Abort();
  if (dtls) dtls->Close();
}

void PeerConnection::Close() {
  std::shared_ptr<DtlsTransport> dtls;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set under mu_, so of several callers one does the teardown and later transport events are
    // ignored. Threads waiting for gathering wake and get the closed error.
    closed_ = true;
    signaling_ = SignalingState::kClosed;
    state_ = PeerConnectionState::kClosed;
    dtls = dtls_;
    gathering_cv_.notify_all();
  }
  // The queue stops before the layers, so their closing causes no callbacks; the closed state
  // itself is not reported through one. The layers then close from the top down, so that each
  // still has the one below it while it ends.
  events_.Stop();
  if (channels_) channels_->Close();
  if (dtls) dtls->Close();
  if (late_) late_->Close();
  if (mux_) mux_->Close();
  if (ice_) ice_->Close();
}

}  // namespace brindlex::webrtc
