#include "core/bridge/peer_router.h"

#include <memory>
#include <mutex>

#include "core/bridge/bridge_errors.h"
#include "core/bridge/host_state.h"
#include "core/peer/peer_owner.h"
#include "core/protocol/contracts.h"

namespace brindlex::bridge {

namespace {

constexpr int64_t kICEPhaseReceiverVersion = 1;
constexpr int64_t kICEPathFactVersion = 1;

// The peer connections of this build carry no per-peer operations, so a
// peer, had one been made, could serve none of them.
Outcome performPeer(peer::Peer& peer, const Command& /*cmd*/) {
  return Failed(peer.PrivateError(NewError("unsupported native peer command")));
}

}  // namespace

Outcome DispatchPeer(const Command& cmd) {
  std::shared_ptr<peer::PeerOwner> owner;
  {
    hostState& h = Host();
    std::lock_guard<std::mutex> lock(h.mu);
    if (h.stopped || !h.peers) return Failed(ErrHostStopped());
    if (cmd.document_epoch != h.document) return Failed(ErrDocumentSuperseded());
    owner = h.peers;
  }

  const std::string& name = cmd.operation;
  if (name == "p2p_turn_probe") {
    const peer::TURNProbeInput& probe = cmd.turn_probe;
    auto [status, err] =
        owner->SyncTURNProbe(probe.account_id, probe.nodes, probe.online, probe.network_changed, probe.relay_failed);
    return WithResult([&](json::Writer& w) { peer::WriteJson(w, status); }, err);
  }
  if (name == "p2p_turn_probe_forget") return Failed(owner->ForgetTURNProbe(cmd.turn_probe.account_id));
  if (name == "p2p_capabilities") {
    const peer::P2PCapabilities capabilities{
        .ice_phase_receiver_version = kICEPhaseReceiverVersion,
        .ice_path_fact_version = kICEPathFactVersion,
        .ice_phase_enabled = protocol::P2PICEPhaseSchema().Enabled,
    };
    return WithResult([&](json::Writer& w) { peer::WriteJson(w, capabilities); });
  }
  if (name == "p2p_create") {
    Result<std::string> id = owner->Create(cmd.peer_config);
    return WithResult([&](json::Writer& w) { w.String(id ? *id : std::string()); }, id ? Error() : id.error());
  }
  if (name == "p2p_startup_family") {
    Result<int> family = owner->StartupFamily(cmd.peer_config);
    return WithResult([&](json::Writer& w) { w.Int(family ? *family : 0); }, family ? Error() : family.error());
  }
  if (name == "p2p_forget_preference") {
    owner->ForgetSuccessfulPath(cmd.peer_config);
    return {};
  }
  if (name == "p2p_close") {
    auto [observation, err] = owner->RemoveObserved(cmd.peer_id);
    return WithResult([&](json::Writer& w) { peer::WriteJson(w, observation); }, err);
  }

  Result<std::shared_ptr<peer::Peer>> found = owner->Get(cmd.peer_id);
  if (!found) return Failed(found.error());
  return performPeer(**found, cmd);
}

}  // namespace brindlex::bridge
