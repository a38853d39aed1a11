#include "core/peer/peer_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "core/protocol/p2p_phase_readers.h"

namespace brindlex::peer {

namespace {

constexpr size_t kMaxTURNProbeNodes = 8;
constexpr size_t kMaxTURNProbeURLsPerNode = 4;
// The target of every desktop measurer's preference scope.
constexpr std::string_view kTURNProbeTarget = "desktop";

// The page's TURN nodes: counts first, then the rules of a TURN
// configuration snapshot with fixed stand-in values.
Error validateDesktopTURNNodes(const std::vector<protocol::P2PTurnNodeAddresses>& nodes) {
  if (nodes.size() > kMaxTURNProbeNodes) return NewError("too many native TURN probe nodes");
  std::vector<std::string> inventory;
  for (const protocol::P2PTurnNodeAddresses& node : nodes) {
    if (node.urls.size() > kMaxTURNProbeURLsPerNode) return NewError("too many native TURN probe URLs");
    inventory.insert(inventory.end(), node.urls.begin(), node.urls.end());
  }
  return protocol::ValidateP2PTurnConfigSnapshot(true, "desktop", 1, 1, inventory, nodes);
}

// Whether BRINDLEX_P2P_PATH_CAPTURE names an absolute path of an existing
// directory of this user that only this user may use.
bool OwnedPathCaptureRoot() {
  const char* root = std::getenv("BRINDLEX_P2P_PATH_CAPTURE");
  if (root == nullptr || root[0] != '/') return false;
  struct stat st {};
  if (::lstat(root, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700 && st.st_uid == ::geteuid();
}

class EmptyPeerOwner final : public PeerOwner {
 public:
  explicit EmptyPeerOwner(PeerOwnerOptions options) : options_(std::move(options)) {}

  Error Close() override {
    Error turn = closeTURNProbe();
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    return turn;
  }

  std::vector<PeerRuntimeObservation> RuntimeObservations() override { return {}; }

  std::pair<TURNProbeStatus, Error> SyncTURNProbe(std::string_view account_id,
                                                  const std::vector<protocol::P2PTurnNodeAddresses>& nodes,
                                                  bool online, bool network_changed, bool relay_failed) override {
    if (Error err = validateDesktopTURNNodes(nodes)) return {{}, err};
    std::lock_guard<std::mutex> lock(turn_mu_);
    Result<std::shared_ptr<nativep2p::TurnLatency>> probe = currentTURNProbe(account_id);
    if (!probe) return {{}, probe.error()};
    nativep2p::TurnLatency& measurer = **probe;
    measurer.SetNodes(nodes);
    measurer.SetOnline(online);
    if (network_changed) measurer.NetworkChanged();
    if (relay_failed) measurer.RelayFailed();
    auto [summary, provisional] = measurer.Summary();
    return {TURNProbeStatus{.summary = std::move(summary), .provisional = provisional}, {}};
  }

  Error ForgetTURNProbe(std::string_view account_id) override {
    std::lock_guard<std::mutex> lock(turn_mu_);
    if (turn_probe_ && account_id == turn_account_) {
      Error err = turn_probe_->Close(true);
      turn_probe_.reset();
      turn_account_.clear();
      return err;
    }
    if (options_.preparation) return options_.preparation->ForgetTURNLatency(scopeOf(account_id));
    return {};
  }

  Result<std::string> Create(const PeerConfig& /*config*/) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail(NewError("native peer owner closed"));
    return Fail(NewError("native peer connections are unavailable in this build"));
  }

  Result<int> StartupFamily(const PeerConfig& config) override {
    if (!config.acceptance_condition.empty() &&
        (config.relay_only || !options_.path_captures || !OwnedPathCaptureRoot())) {
      return Fail(NewError("invalid or conflicting isolated Desktop P2P condition"));
    }
    // No successful path is ever remembered here, and only a remembered IPv6
    // path makes a peer start with IPv6.
    return 4;
  }

  void ForgetSuccessfulPath(const PeerConfig& /*config*/) override {}

  std::pair<PeerObservation, Error> RemoveObserved(std::string_view /*peer_id*/) override { return {{}, {}}; }

  Result<std::shared_ptr<Peer>> Get(std::string_view /*peer_id*/) override {
    return Fail(NewError("native peer is closed or belongs to another document"));
  }

 private:
  nativep2p::PreferenceScope scopeOf(std::string_view account) const {
    return {std::string(account), options_.cloud_origin, std::string(kTURNProbeTarget)};
  }

  // The measurer of the account: the current one, or a new one (after
  // closing the current one without forgetting). Called under turn_mu_.
  Result<std::shared_ptr<nativep2p::TurnLatency>> currentTURNProbe(std::string_view account) {
    if (turn_closed_ || !options_.preparation || account.empty()) {
      return Fail(NewError("native TURN probe is unavailable"));
    }
    if (turn_probe_ && account == turn_account_) return turn_probe_;
    if (turn_probe_) (void)turn_probe_->Close(false);
    turn_probe_ = options_.preparation->OpenTURNLatency(scopeOf(account), nullptr);
    turn_probe_->MonitorNetwork();
    turn_account_ = std::string(account);
    return turn_probe_;
  }

  // Marks the TURN side closed and closes the measurer, keeping its cache.
  Error closeTURNProbe() {
    std::lock_guard<std::mutex> lock(turn_mu_);
    turn_closed_ = true;
    return turn_probe_ ? turn_probe_->Close(false) : Error();
  }

  const PeerOwnerOptions options_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_

  // Serialises the TURN operations; independent of mu_, and taken before a
  // measurer's own lock.
  std::mutex turn_mu_;
  std::string turn_account_;                            // guarded by turn_mu_
  std::shared_ptr<nativep2p::TurnLatency> turn_probe_;  // guarded by turn_mu_
  bool turn_closed_ = false;                            // guarded by turn_mu_
};

}  // namespace

std::shared_ptr<PeerOwner> NewPeerOwner(PeerOwnerOptions options) {
  return std::make_shared<EmptyPeerOwner>(std::move(options));
}

}  // namespace brindlex::peer
