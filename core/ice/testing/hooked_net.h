// A network for tests: the machine's own network (StdNet) that also answers
// the PathObserver and nativePathReceiver hooks, keeping every path event.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/ice/network_hooks.h"
#include "core/ice/path_event.h"
#include "core/net/std_net.h"

namespace brindlex::ice::testing {

// Network calls go straight to std_, so the sockets are real, while the hooks and ListenUDP leave
// records behind. One mutex guards these records and the getters hand out copies, so a test can
// look at them from its own thread while an agent is still working.
class HookedNet : public net::Net, public PathObserver, public nativePathReceiver {
 public:
  HookedNet() = default;
  explicit HookedNet(net::StdNetOptions options) : std_(std::move(options)) {}

  // Events are kept in the order in which their callers get the lock, and none is removed, so a
  // test can check the whole sequence.
  void ObserveICEPath(const PathEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  // Only the latest source is kept. Holding it weakly means this network does not prolong its
  // life.
  void SetNativePathSource(std::weak_ptr<NativePathSource> source) override {
    std::lock_guard lock(mu_);
    source_ = std::move(source);
  }
  std::vector<PathEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Takes no lock of its own because Events() does: mu_ is not recursive, so holding it here would
  // deadlock. The loop runs over the returned copy, and later events do not disturb it.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (const PathEvent& e : Events()) kinds.push_back(e.Kind);
    return kinds;
  }
  // Null when no source was set or when it has been destroyed since. A non-null result keeps the
  // source alive for as long as the caller holds it.
  std::shared_ptr<NativePathSource> Source() const {
    std::lock_guard lock(mu_);
    return source_.lock();
  }

  Result<std::vector<net::Interface>> Interfaces() override { return std_.Interfaces(); }
  Result<net::Interface> InterfaceByIndex(int index) override { return std_.InterfaceByIndex(index); }
  Result<net::Interface> InterfaceByName(std::string_view name) override { return std_.InterfaceByName(name); }
  Result<std::shared_ptr<net::UDPConn>> ListenUDP(std::string_view network,
                                                  const std::optional<net::Addr>& local) override {
    {
      // The inner block releases mu_ before the socket is opened, so hooks and getters do not wait
      // for the system call.
      std::lock_guard lock(mu_);
      // Recorded before the attempt, so a ListenUDP that fails is listed too. Network "udp4"
      // without a local address is kept as "udp4 none".
      listened_.push_back(std::string(network) + " " + (local ? local->String() : "none"));
    }
    return std_.ListenUDP(network, local);
  }
  // "<network> <local address>" of every ListenUDP so far.
  std::vector<std::string> Listened() const {
    std::lock_guard lock(mu_);
    return listened_;
  }
  // Not recorded: sockets opened here, or through the dialer and listen config below, do not show
  // up in Listened().
  Result<std::shared_ptr<net::PacketConn>> ListenPacket(std::string_view network, std::string_view address) override {
    return std_.ListenPacket(network, address);
  }
  Result<std::shared_ptr<net::UDPConn>> DialUDP(std::string_view network, const std::optional<net::Addr>& local,
                                                const net::Addr& remote) override {
    return std_.DialUDP(network, local, remote);
  }
  Result<std::shared_ptr<net::Listener>> ListenTCP(std::string_view network,
                                                   const std::optional<net::Addr>& local) override {
    return std_.ListenTCP(network, local);
  }
  Result<std::shared_ptr<net::TCPConn>> DialTCP(std::string_view network, const std::optional<net::Addr>& local,
                                                const net::Addr& remote) override {
    return std_.DialTCP(network, local, remote);
  }
  Result<std::shared_ptr<net::Conn>> Dial(std::string_view network, std::string_view address) override {
    return std_.Dial(network, address);
  }
  Result<net::Addr> ResolveUDPAddr(std::string_view network, std::string_view address) override {
    return std_.ResolveUDPAddr(network, address);
  }
  Result<net::Addr> ResolveTCPAddr(std::string_view network, std::string_view address) override {
    return std_.ResolveTCPAddr(network, address);
  }
  Result<net::IPAddr> ResolveIPAddr(std::string_view network, std::string_view host) override {
    return std_.ResolveIPAddr(network, host);
  }
  std::shared_ptr<net::Dialer> CreateDialer(net::DialerOptions options) override {
    return std_.CreateDialer(std::move(options));
  }
  std::shared_ptr<net::ListenConfig> CreateListenConfig(net::ListenConfigOptions options) override {
    return std_.CreateListenConfig(std::move(options));
  }

 private:
  net::StdNet std_;
  // Mutable because the const getters lock it as well.
  mutable std::mutex mu_;
  std::vector<PathEvent> events_;            // guarded by mu_
  std::weak_ptr<NativePathSource> source_;   // guarded by mu_
  std::vector<std::string> listened_;        // guarded by mu_
};

}  // namespace brindlex::ice::testing
