// The peer connection of a data-channel-only stack: one BUNDLE section
// carrying SCTP over DTLS over our ICE agent. It writes offers (and, for
// tests and the test answerer, answers), applies local and remote
// descriptions through the signalling states, takes trickled candidates,
// reports gathering, ICE, DTLS and aggregated connection states, restarts
// ICE, makes data channels and reports statistics.
//
// Thread-safe. Connection-level callbacks run on the connection's own event
// queue (a serial queue of the stack's shared pool), one at a time and in
// order; data channel callbacks run in its SCTP association's delivery rounds. A callback may call into the connection
// (Close included).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/webrtc/data_channel.h"
#include "core/webrtc/ice_transport.h"
#include "core/webrtc/internal/event_queue.h"
#include "core/webrtc/internal/late_transport.h"
#include "core/webrtc/mux.h"
#include "core/webrtc/peer_connection_state.h"
#include "core/webrtc/sdp.h"
#include "core/webrtc/signaling.h"

namespace brindlex::webrtc {

struct IceServer {
  std::vector<std::string> urls;  // "stun:", "stuns:", "turn:", "turns:"
  std::string username;
  std::string credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

enum class IceTransportPolicy { kAll, kRelay };

struct Configuration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::kAll;
  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// What the owner of a connection decides beyond the configuration: the
// network the agent uses, the dialer TURN over TCP goes through, where the
// layers log, and which local addresses host gathering takes.
struct SettingEngine {
  std::shared_ptr<net::Net> network;
  std::shared_ptr<net::ProxyDialer> ice_proxy_dialer;
  std::shared_ptr<net::LoggerFactory> logger_factory;
  bool include_loopback = false;
  std::function<bool(const net::IPAddr&)> ip_filter;
  std::optional<ice::MulticastDNSMode> mdns_mode;
  // Local candidates reach the candidate callback on the agent's candidate
  // thread, in the agent's order with the state it reports through that
  // thread (an address-family phase counts a family's candidates before its
  // end), instead of on the connection's event thread. The end of the
  // candidates still comes on the event thread.
  bool candidates_in_agent_order = false;
};

struct SessionDescription {
  SdpType type = SdpType::kOffer;
  std::string sdp;
};

// A trickled candidate as the W3C API carries it.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..."; empty: the end of the remote candidates
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

struct OfferOptions {
  bool ice_restart = false;
};

// What GetStats reports: the ICE transport's candidates and pairs (the
// selected one marked), and the transport's states and byte counts.
struct CandidatePairReport {
  std::string id;  // "CP" + local candidate id + "_" + remote candidate id
  bool selected = false;
  ice::CandidatePairStats stats;
};
struct StatsReport {
  std::chrono::system_clock::time_point timestamp;
  std::string ice_state;   // IceConnectionStateName
  std::string dtls_state;  // TransportStateName; "new" before negotiation
  std::string selected_candidate_pair_id;  // empty while none is selected
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  std::vector<ice::CandidateStats> local_candidates;
  std::vector<ice::CandidateStats> remote_candidates;
  std::vector<CandidatePairReport> candidate_pairs;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // A relay transport policy restricts the agent to relay candidates. Server
  // URLs that do not parse are refused.
  static Result<std::shared_ptr<PeerConnection>> Create(Configuration configuration, SettingEngine settings = {});
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // A gathered local candidate; none once the gathering completed.
  void OnIceCandidate(std::function<void(const std::optional<IceCandidateInit>&)> callback);
  void OnIceGatheringStateChange(std::function<void(ice::GatheringState)> callback);
  void OnIceConnectionStateChange(std::function<void(ice::ConnectionState)> callback);
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> callback);
  void OnSignalingStateChange(std::function<void(SignalingState)> callback);
  void OnDtlsStateChange(std::function<void(TransportState)> callback);
  void OnSelectedCandidatePairChange(std::function<void(const SelectedCandidatePair&)> callback);
  // Channels the remote side opens (without a receiver they are acknowledged
  // and their data dropped); runs in the association's delivery rounds.
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);

  // Our offer with the candidates gathered so far. After RestartIce, or with
  // ice_restart, it carries new ICE credentials.
  Result<SessionDescription> CreateOffer(const OfferOptions& options = {});
  // An answer to the remote offer; this side takes the DTLS client role.
  Result<SessionDescription> CreateAnswer();
  // A local offer or answer must keep the ICE credentials, fingerprint,
  // setup and SCTP port of the one this connection made; other lines may
  // change. Rollback undoes a local offer.
  Error SetLocalDescription(const SessionDescription& description);
  Error SetRemoteDescription(const SessionDescription& description);
  // Needs a remote description. An empty candidate marks the end of the
  // remote candidates.
  Error AddIceCandidate(const IceCandidateInit& candidate);
  // The next offer restarts ICE.
  void RestartIce();

  Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label, const DataChannelInit& init = {});

  Configuration GetConfiguration() const;
  // Replaces the ICE servers (used from the next gathering on). The transport
  // policy cannot change.
  Error SetConfiguration(const Configuration& configuration);
  // Waits until the current gathering completed; fails once the connection
  // is closed, or with ctx's error when ctx ends first.
  Error WaitForGatheringComplete(const Context& ctx);

  PeerConnectionState ConnectionState() const;
  ice::ConnectionState IceConnectionState() const;
  ice::GatheringState IceGatheringState() const;
  SignalingState signaling_state() const;
  // The applied local description with the candidates gathered so far (and
  // the end-of-candidates mark once gathering completed); none before one.
  std::optional<SessionDescription> LocalDescription() const;
  std::optional<SessionDescription> RemoteDescription() const;

  // The transport chain: ICE exists from the start; DTLS and SCTP once a
  // description has fixed the DTLS role (none before).
  std::shared_ptr<IceTransport> ice_transport() const { return ice_; }
  std::shared_ptr<DtlsTransport> dtls_transport() const;
  std::shared_ptr<SctpTransport> sctp_transport() const;

  StatsReport GetStats();

  // Tells the remote side that this connection ends, on the calling thread:
  // the SCTP association's ABORT, then DTLS close_notify, each written only
  // when its layer is up. Waits for no thread of the connection; the
  // transports are released by Close. An owner whose network stops carrying
  // packets before Close calls this first.
  void Farewell();

  // Closes at once: channels, SCTP, DTLS and ICE end; no callback runs
  // afterwards. A second Close does nothing.
  void Close();

 private:
  struct Callbacks;
  PeerConnection(Configuration configuration, SettingEngine settings);
  Error Setup();
  // The connection-level callback events, posted to the event thread.
  void Post(std::function<void(Callbacks&)> event);
  void HandleCandidate(const std::shared_ptr<ice::Candidate>& candidate);
  void HandleIceState(ice::ConnectionState state);
  void HandleDtlsState(TransportState state);
  // Recomputes the aggregated state under mu_ and posts a change.
  void UpdateConnectionStateLocked();
  // Applying descriptions (under negotiation_mu_).
  Error ApplyLocal(SdpType type, const DataChannelParams& params);
  Error ApplyRemote(SdpType type, const DataChannelParams& params);
  Error StartIce(bool controlling, const DataChannelParams& remote);
  // Builds DTLS below SCTP once the role and the remote fingerprint are known.
  Error EnsureDtls(DtlsRole role, const DataChannelParams& remote);
  void MaybeStartDtls();
  Error AddRemoteCandidates(const DataChannelParams& remote);
  Error StartGathering();
  void SetSignalingStateLocked(SignalingState state);
  DataChannelParams OwnParams(const std::string& ufrag, const std::string& pwd, const std::string& setup) const;
  // Our side of an offer or answer: the current credentials, or fresh ones
  // on an ICE restart (then without the old candidates); the DTLS setup
  // follows the role once it is known. Called with mu_ held.
  Result<DataChannelParams> DescriptionParams(std::pair<std::string, std::string> credentials, bool restart,
                                              const char* setup_before_role) const;

  Configuration configuration_;
  const SettingEngine settings_;
  std::shared_ptr<const Certificate> certificate_;
  std::shared_ptr<IceTransport> ice_;
  std::shared_ptr<Mux> mux_;
  std::shared_ptr<internal::LateTransport> late_;
  std::shared_ptr<SctpTransport> sctp_;
  std::shared_ptr<DataChannels> channels_;
  std::unique_ptr<Callbacks> callbacks_;  // guarded by callbacks_mu_
  std::mutex callbacks_mu_;
  internal::EventQueue events_{"webrtc.pc.events"};
  uint64_t session_id_ = 0;

  // Serialises the description and offer operations of one connection.
  std::mutex negotiation_mu_;

  // Lock order: negotiation_mu_ before mu_; mu_ is never held while calling
  // into a transport.
  mutable std::mutex mu_;
  std::condition_variable gathering_cv_;
  bool closed_ = false;
  SignalingState signaling_ = SignalingState::kStable;
  PeerConnectionState state_ = PeerConnectionState::kNew;
  ice::ConnectionState ice_state_ = ice::ConnectionState::kNew;
  ice::GatheringState gathering_ = ice::GatheringState::kNew;
  TransportState dtls_state_ = TransportState::kNew;
  std::shared_ptr<DtlsTransport> dtls_;
  bool dtls_started_ = false;
  bool restart_requested_ = false;
  bool remote_restarted_ = false;  // the remote offer being answered has new credentials
  uint64_t version_ = 0;
  std::string mid_ = "0";
  std::optional<DataChannelParams> made_offer_;   // the last offer this side wrote
  std::optional<DataChannelParams> made_answer_;  // the last answer this side wrote
  std::optional<SessionDescription> local_;
  std::optional<SessionDescription> remote_;
  std::optional<DataChannelParams> remote_params_;
  std::string local_ufrag_;  // the credentials the applied local description announced
  std::vector<std::string> local_candidates_;  // gathered in this generation, as "candidate:..." values
  std::vector<std::string> remote_candidates_;  // of the remote description's generation, trickled ones included
  bool remote_end_of_candidates_ = false;
};

}  // namespace brindlex::webrtc
