#include "core/peer/peer_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace brindlex::peer {

namespace {

constexpr size_t kMaxTURNProbeNodes = 8;
constexpr size_t kMaxTURNProbeURLsPerNode = 4;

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
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    return {};
  }

  std::vector<PeerRuntimeObservation> RuntimeObservations() override { return {}; }

  std::pair<TURNProbeStatus, Error> SyncTURNProbe(std::string_view account_id,
                                                  const std::vector<protocol::P2PTurnNodeAddresses>& nodes,
                                                  bool /*online*/, bool /*network_changed*/,
                                                  bool /*relay_failed*/) override {
    if (nodes.size() > kMaxTURNProbeNodes) return {{}, NewError("too many native TURN probe nodes")};
    for (const protocol::P2PTurnNodeAddresses& node : nodes) {
      if (node.urls.size() > kMaxTURNProbeURLsPerNode) return {{}, NewError("too many native TURN probe URLs")};
    }
    // Measuring needs the preparation owner's TURN latency probe, which this
    // build does not have: a closed owner, a missing account and a valid
    // request all find no probe to open.
    (void)account_id;
    return {{}, NewError("native TURN probe is unavailable")};
  }

  // No probe is ever open and the preparation owner stores no latencies, so
  // there is nothing to forget.
  Error ForgetTURNProbe(std::string_view /*account_id*/) override { return {}; }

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
  const PeerOwnerOptions options_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace

std::shared_ptr<PeerOwner> NewPeerOwner(PeerOwnerOptions options) {
  return std::make_shared<EmptyPeerOwner>(std::move(options));
}

}  // namespace brindlex::peer
