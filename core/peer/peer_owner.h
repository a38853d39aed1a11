// The owner of one document's peer connections, and the peer interface the
// bridge's per-peer operations reach.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/logowner/log_owner.h"
#include "core/nativep2p/path_capture_owner.h"
#include "core/nativep2p/preparation_owner.h"
#include "core/peer/peer_records.h"
#include "core/peer/webrtc_dictionaries.h"
#include "core/protocol/p2p_records.h"

namespace brindlex::peer {

// One peer connection: the operations the bridge's per-peer commands reach.
// Thread-safe; the peer serialises what needs it with its own locks. A
// failure beside a result leaves the result meaningful (the page reads both).
class Peer {
 public:
  virtual ~Peer() = default;

  // Blocks until the peer's next event or until it closes; one reader at a
  // time ("native peer already has a reader").
  virtual std::pair<PeerEvent, Error> Poll() = 0;
  // text as a text frame, or data (standard base64) as a binary frame when
  // binary is set. The buffer observation is answered also beside a failure.
  virtual std::pair<BufferObservation, Error> Send(std::string_view text, std::string_view data, bool binary) = 0;
  // Applies a session description, the local one when local is set.
  virtual Error Description(std::string_view type, std::string_view sdp, bool local) = 0;
  // Creates an offer; options are handed unchanged to the offer creation.
  virtual std::pair<SessionDescription, Error> Offer(const std::optional<OfferOptions>& options) = 0;
  // The connection's statistics as one JSON object; empty when there are none.
  virtual std::pair<json::RawMessage, Error> Stats() = 0;
  virtual Error CreateChannel(std::string_view label) = 0;
  virtual Error Candidate(std::string_view candidate, const std::optional<std::string>& sdp_mid,
                          std::optional<uint16_t> sdp_mline_index,
                          const std::optional<std::string>& username_fragment) = 0;
  virtual Error SetConfiguration(const std::vector<P2PICEServer>& ice_servers, std::string_view request_id) = 0;
  virtual void RevokeHints() = 0;
  // Whether the confirmation names the peer's own native path and
  // connection; observe_only looks without confirming. Never fails.
  virtual bool confirmHeartbeat(const protocol::P2PPathConfirmation& confirmation, bool observe_only) = 0;

  // The address-family phase commands. phase_request_id is the offer
  // identity the command names; an empty one is compared as it is.
  virtual Error ReceivePhaseSignal(std::string_view phase_signal, std::string_view phase_request_id) = 0;
  // The peer's phase state as one JSON object (enabled, description, ...).
  virtual json::RawMessage PhaseReception() = 0;
  virtual Error PreparePhase(const protocol::P2PICEPhaseDescription& description, std::string_view phase_request_id,
                             std::optional<bool> peer_support) = 0;
  virtual Error PhaseOfferSent(std::string_view phase_request_id, std::string_view phase_sdp,
                               const std::optional<protocol::P2PICEPhaseDescription>& written_phase) = 0;
  virtual Error PhaseSignalSent(std::string_view phase_request_id, std::string_view phase_signal) = 0;
  virtual void RetirePhase(std::string_view phase_request_id) = 0;
  // Reports a failed handshake or heartbeat of the connection to the peer's
  // network, when connection_id is the peer's and the peer is open.
  virtual void NoteHandshakeFailure(std::string_view connection_id) = 0;
  virtual void NoteHeartbeatFailure(std::string_view connection_id) = 0;

  // failure wrapped with the peer's private values (server credentials, URLs,
  // ICE user fragments and passwords) so that every summary hides them and
  // network addresses; success stays success.
  virtual Error PrivateError(const Error& failure) = 0;
};

// What the host gives each peer owner it builds.
struct PeerOwnerOptions {
  std::string log_trace;
  std::shared_ptr<nativep2p::PreparationOwner> preparation;  // may be null
  std::string cloud_origin;                                  // the configuration's cloud.base_url
  std::shared_ptr<nativep2p::PathCaptureOwner> path_captures;  // null unless path capture is on
  std::shared_ptr<desktopclient::LogOwner> logs;               // null before logging starts
};

// The peers of one document. Every method is thread-safe and returns
// promptly; none of them needs the host's lock.
class PeerOwner {
 public:
  virtual ~PeerOwner() = default;

  // Marks the owner closed, empties its table, closes its TURN probe and
  // every peer it held; the join of those failures. A second call finds
  // nothing left to close.
  virtual Error Close() = 0;
  // One record per peer in the table, in no particular order.
  virtual std::vector<PeerRuntimeObservation> RuntimeObservations() = 0;
  // The TURN latency probe of an account; the status is answered also
  // beside a failure.
  virtual std::pair<TURNProbeStatus, Error> SyncTURNProbe(
      std::string_view account_id, const std::vector<protocol::P2PTurnNodeAddresses>& nodes, bool online,
      bool network_changed, bool relay_failed) = 0;
  virtual Error ForgetTURNProbe(std::string_view account_id) = 0;
  // The new peer's identifier.
  virtual Result<std::string> Create(const PeerConfig& config) = 0;
  // The address family to start with: 4 or 6.
  virtual Result<int> StartupFamily(const PeerConfig& config) = 0;
  virtual void ForgetSuccessfulPath(const PeerConfig& config) = 0;
  // Removes and closes the peer; an unknown identifier answers an all-zero
  // observation and no failure.
  virtual std::pair<PeerObservation, Error> RemoveObserved(std::string_view peer_id) = 0;
  // The peer, or "native peer is closed or belongs to another document".
  virtual Result<std::shared_ptr<Peer>> Get(std::string_view peer_id) = 0;
};

// At most this many peers live in one owner at a time.
inline constexpr size_t kMaxPeers = 16;

// A new, open owner with an empty peer table and no TURN latency measurer.
std::shared_ptr<PeerOwner> NewPeerOwner(PeerOwnerOptions options);

}  // namespace brindlex::peer
