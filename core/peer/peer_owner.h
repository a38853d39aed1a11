// The owner of one document's peer connections, and the peer interface the
// bridge's per-peer operations reach.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/nativep2p/path_capture_owner.h"
#include "core/nativep2p/preparation_owner.h"
#include "core/peer/peer_records.h"
#include "core/protocol/p2p_records.h"

namespace brindlex::peer {

// One peer connection. Thread-safe.
class Peer {
 public:
  virtual ~Peer() = default;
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

// A new, open owner with an empty peer table. This build has no peer
// connections: Create fails, so the table stays empty and every per-peer
// operation finds no peer.
std::shared_ptr<PeerOwner> NewPeerOwner(PeerOwnerOptions options);

}  // namespace brindlex::peer
