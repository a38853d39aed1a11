/*
 * Answers interface queries from a held list: the listing passes through the withdrawals, while
 * lookup by index does not.
 */
#include "core/nativep2p/snapshot_net.h"

#include <mutex>

namespace brindlex::nativep2p {

SnapshotNet::SnapshotNet(std::shared_ptr<net::Net> base, std::vector<net::Interface> interfaces,
                         std::shared_ptr<SnapshotSources> sources)
    : base_(std::move(base)), interfaces_(std::move(interfaces)), sources_(std::move(sources)) {}

Result<std::vector<net::Interface>> SnapshotNet::Interfaces() {
  std::vector<net::Interface> list;
  std::shared_ptr<SnapshotSources> sources;
  {
    // Both fields are copied in one locked step and filtered afterwards, because the sources take
    // a lock of their own.
    std::shared_lock lock(mu_);
    list = interfaces_;
    sources = sources_;
  }
  return sources ? sources->interfaces(list) : list;
}

Result<net::Interface> SnapshotNet::InterfaceByIndex(int index) {
  std::shared_lock lock(mu_);
  for (const net::Interface& iface : interfaces_) {
    if (iface.index == index) return iface;
  }
  return Fail(NewError("interface not found"));
}

std::vector<net::Interface> SnapshotNet::allInterfaces() const {
  std::shared_lock lock(mu_);
  return interfaces_;
}

void SnapshotNet::replaceInterfaces(std::vector<net::Interface> interfaces) {
  std::unique_lock lock(mu_);
  interfaces_ = std::move(interfaces);
  // A new object rather than a cleared one: whoever still holds the old sources can no longer
  // affect this listing.
  sources_ = std::make_shared<SnapshotSources>();
}

}  // namespace brindlex::nativep2p
