// The native path fact of the selected pair and its revision.
#include "core/ice/agent.h"
#include "core/ice/net.h"

namespace brindlex::ice {
namespace {

NativePathCandidate nativePathCandidate(const Candidate& c) {
  return NativePathCandidate{c.ID(), c.Type(), c.NetworkType(), c.Address(), c.Port()};
}

// Fills both outputs in every case: the address is blank if the socket has no valid local IP, and
// the interface index is 0 if the socket does not implement nativeInterfaceSocket.
void nativeSocketFact(const std::shared_ptr<net::PacketConn>& socket, std::string& address, int& interface_index) {
  net::Addr local = socket->LocalAddr();
  address = !local.ip.valid() ? std::string() : local.String();
  auto* hook = dynamic_cast<const nativeInterfaceSocket*>(socket.get());
  interface_index = hook ? hook->NativeICEInterface() : 0;
}

}  // namespace

NativePathSnapshot Agent::nativePathFact(const CandidatePair* pair, uint64_t generation, bool uncertain) {
  // The ice:: prefix is needed because inside Agent the plain name finds the method
  // NativePathSnapshot, not the type.
  ice::NativePathSnapshot fact;
  fact.Generation = generation;
  // Without a complete pair the fact carries the generation alone, and Certain is not computed.
  if (!pair || !pair->Local || !pair->Remote) return fact;
  const Candidate& local = *pair->Local;
  const Candidate& remote = *pair->Remote;
  fact.Local = nativePathCandidate(local);
  fact.Remote = nativePathCandidate(remote);
  if (auto socket = local.socket()) {
    nativeSocketFact(socket, fact.LocalSocketAddress, fact.LocalInterface);
    fact.LocalService = local.nativeService;
  }
  // This must follow the socket block: for a relay the control connection's address and interface
  // overwrite what the socket reported.
  if (auto* relay = dynamic_cast<const CandidateRelay*>(&local)) {
    fact.LocalSocketAddress = relay->nativeControlAddress;
    fact.LocalInterface = relay->nativeControlInterface;
    fact.LocalTransport = relay->RelayProtocol();
  } else {
    fact.LocalTransport = "direct";
  }
  // A pair of mixed families matches neither test, and without a family the fact cannot be
  // certain.
  if (IsIPv4(local.NetworkType()) && IsIPv4(remote.NetworkType())) fact.Family = 4;
  if (IsIPv6(local.NetworkType()) && IsIPv6(remote.NetworkType())) fact.Family = 6;
  fact.Certain = !uncertain && fact.Family != 0;
  return fact;
}

void Agent::publishNativePath(const std::shared_ptr<CandidatePair>& pair, bool retained, bool reset) {
  const uint64_t generation = restartGeneration.load();
  std::lock_guard lock(selectedMu_);
  // A sighting of other ingress outlives a republish only for the same pair with the same retained
  // flag and no reset; otherwise the new fact starts without it.
  const bool ingress_other =
      pathPublished_ && factPair_ == pair && retained_ == retained && !reset ? ingressOther_ : false;
  ice::NativePathSnapshot fact = nativePathFact(pair.get(), generation, retained || ingress_other);
  // The old revision is copied in before the comparison so that only a change of content counts.
  // Republishing an unchanged fact at revision 7 leaves 7; another pair object gives 8 even if its
  // fields are equal.
  fact.Revision = nativePath_.Revision;
  if (!pathPublished_ || factPair_ != pair || fact != nativePath_ || reset) ++fact.Revision;
  pathPublished_ = true;
  factPair_ = pair;
  nativePath_ = fact;
  retained_ = retained;
  ingressOther_ = ingress_other;
}

// Marks the path uncertain when a datagram arrives off the selected pair, that is, on another
// local candidate or from another sender than the pair's remote, and certain again when one
// arrives on it. A remote without an address counts as other.
void Agent::observeInbound(const Candidate& base, const net::Addr& sender) {
  std::lock_guard lock(selectedMu_);
  if (!pathPublished_ || !factPair_) return;
  bool other = true;
  if (factPair_->Local.get() == &base) {
    const auto& remote_addr = factPair_->Remote->addr();
    other = !(remote_addr && addrEqual(sender, *remote_addr));
  }
  // Only a change of state moves the revision. From certain at 8, a stray datagram gives 9 and
  // uncertain, further strays change nothing, and the next one on the pair gives 10.
  if (other == ingressOther_) return;
  ingressOther_ = other;
  // Has to agree with the rule in nativePathFact, where retained or other ingress, or a missing
  // family, rules certainty out.
  nativePath_.Certain = !other && !retained_ && nativePath_.Family != 0;
  ++nativePath_.Revision;
}

NativePathSnapshot Agent::NativePathSnapshot() const {
  std::lock_guard lock(selectedMu_);
  return nativePath_;
}

}  // namespace brindlex::ice
