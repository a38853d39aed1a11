// The platform network a prepared Network sits on: the interface listing is
// the snapshot's, filtered by its withdrawals.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/net/net.h"
#include "core/nativep2p/service.h"

namespace brindlex::nativep2p {

// Thread-safe. Everything but the listing goes to base unchanged.
class SnapshotNet final : public net::Net {
 public:
  // The sources are shared, so withdrawals noted later show in the next listing. They may be null,
  // in which case the listing is not filtered.
  SnapshotNet(std::shared_ptr<net::Net> base, std::vector<net::Interface> interfaces,
              std::shared_ptr<SnapshotSources> sources);

  // Filtered anew on each call, so two calls can differ without replaceInterfaces() in between. An
  // interface that has lost all its addresses is missing here but still found by
  // InterfaceByIndex().
  Result<std::vector<net::Interface>> Interfaces() override;
  // The unfiltered record, else "interface not found".
  Result<net::Interface> InterfaceByIndex(int index) override;
  // The list before any withdrawal, as a copy that stays valid when the held list is replaced.
  std::vector<net::Interface> allInterfaces() const;
  // Takes a new list with a fresh, empty set of withdrawals.
  void replaceInterfaces(std::vector<net::Interface> interfaces);

  // Asks base and not the held list, so the answer may name an interface that the snapshot does
  // not have, and it takes no account of withdrawals.
  Result<net::Interface> InterfaceByName(std::string_view name) override { return base_->InterfaceByName(name); }
  // Withdrawals shape the listing only. A bind to a withdrawn address is still passed on, so
  // callers have to choose their addresses from Interfaces().
  Result<std::shared_ptr<net::UDPConn>> ListenUDP(std::string_view network,
                                                  const std::optional<net::Addr>& local) override {
    return base_->ListenUDP(network, local);
  }
  Result<std::shared_ptr<net::PacketConn>> ListenPacket(std::string_view network, std::string_view address) override {
    return base_->ListenPacket(network, address);
  }
  Result<std::shared_ptr<net::UDPConn>> DialUDP(std::string_view network, const std::optional<net::Addr>& local,
                                                const net::Addr& remote) override {
    return base_->DialUDP(network, local, remote);
  }
  Result<std::shared_ptr<net::Listener>> ListenTCP(std::string_view network,
                                                   const std::optional<net::Addr>& local) override {
    return base_->ListenTCP(network, local);
  }
  Result<std::shared_ptr<net::TCPConn>> DialTCP(std::string_view network, const std::optional<net::Addr>& local,
                                                const net::Addr& remote) override {
    return base_->DialTCP(network, local, remote);
  }
  Result<std::shared_ptr<net::Conn>> Dial(std::string_view network, std::string_view address) override {
    return base_->Dial(network, address);
  }
  Result<net::Addr> ResolveUDPAddr(std::string_view network, std::string_view address) override {
    return base_->ResolveUDPAddr(network, address);
  }
  Result<net::Addr> ResolveTCPAddr(std::string_view network, std::string_view address) override {
    return base_->ResolveTCPAddr(network, address);
  }
  Result<net::IPAddr> ResolveIPAddr(std::string_view network, std::string_view host) override {
    return base_->ResolveIPAddr(network, host);
  }
  std::shared_ptr<net::Dialer> CreateDialer(net::DialerOptions options) override {
    return base_->CreateDialer(std::move(options));
  }
  std::shared_ptr<net::ListenConfig> CreateListenConfig(net::ListenConfigOptions options) override {
    return base_->CreateListenConfig(std::move(options));
  }

 private:
  // Never reassigned, which is why the forwarding methods read it without mu_.
  const std::shared_ptr<net::Net> base_;
  // Mutable so that the const allInterfaces() can lock it.
  mutable std::shared_mutex mu_;
  // Replaced together with sources_ under one lock, so no reader pairs a new list with old
  // withdrawals.
  std::vector<net::Interface> interfaces_;     // guarded by mu_
  // Null only if the constructor was given null and the list has not been replaced since.
  std::shared_ptr<SnapshotSources> sources_;  // guarded by mu_
};

}  // namespace brindlex::nativep2p
