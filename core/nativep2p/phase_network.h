// The address-family phase as the native network sees it: a context may
// carry the phase control and family that every native network operation
// reads; operations pass a family gate that adapts their network name and
// counts their work on the control; their failures take one route (the
// standby trigger, else the control's preparation errors). The phase-bound
// network is what the agent's phased gathering runs on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/ice/phase_control.h"
#include "core/net/addr.h"
#include "core/net/net.h"
#include "core/nativep2p/service.h"

namespace brindlex::nativep2p {

class Network;

// What a context carries for the native network during a phase.
struct nativePhaseContext {
  std::shared_ptr<ice::PhaseControl> control;  // none: a family without counting
  int family = 0;                              // 4, 6, or 0 for none
};

// A child sharing ctx's cancellation that carries (control, family).
Context withNativePhase(const Context& ctx, std::shared_ptr<ice::PhaseControl> control, int family);
// The phase ctx carries, or null.
std::shared_ptr<const nativePhaseContext> nativePhaseFrom(const Context& ctx);

// The family gate on a network name: "udp", "tcp" and "ip" get the family
// appended; a name of the other family fails with "ICE address-family is not
// available". Other names pass unchanged.
Result<std::string> phaseNetworkName(int family, std::string_view network);

// An adapted operation: the context it runs under and its network name.
struct PhaseOperation {
  Context ctx;
  std::string network;
};
// Fails with ctx's own error once it ended; without a phase, unchanged;
// with one, the gate above, and one unit of network work for the family.
Result<PhaseOperation> beginPhaseOperation(const Context& ctx, std::string_view network);

// The failure route of every native network operation: nothing once ctx was
// cancelled; else the standby trigger; else the control's preparation error.
void phaseError(const Context& ctx, const Error& err);

// ctx itself when its phase already has family; else a child whose phase has
// that family and no control (its work is not counted).
Context familyContext(const Context& ctx, int family);
// "ipv4" or "ipv6" inside a family; "any" otherwise.
std::string phaseFamilyLabel(const Context& ctx);
// The DNS cache key of host on service; inside a phase it names the control
// and the family, so answers never cross controls or families.
std::string phaseQueryKey(const Context& ctx, const Service& service, const std::string& host);

// A local address a phase may use: valid, not unspecified, not multicast,
// not a fake IP (198.18.0.0/15) and not loopback.
bool phaseAddressAllowed(const net::IPAddr& ip);

// Bounds a system lookup inside a phase when the network has no
// preparation owner.
inline constexpr auto kPhaseLookupBound = std::chrono::milliseconds(1500);

// The network one phased gathering step runs on: the owner's operations
// under the step's context and family. Thread-safe; no state beyond that.
class phaseBoundNetwork final : public net::Net, public net::ProxyDialer {
 public:
  phaseBoundNetwork(std::shared_ptr<Network> owner, Context ctx);

  Result<std::vector<net::Interface>> Interfaces() override;
  Result<net::Interface> InterfaceByIndex(int index) override;
  Result<net::Interface> InterfaceByName(std::string_view name) override;
  Result<std::shared_ptr<net::UDPConn>> ListenUDP(std::string_view network,
                                                  const std::optional<net::Addr>& local) override;
  Result<std::shared_ptr<net::PacketConn>> ListenPacket(std::string_view network, std::string_view address) override;
  Result<std::shared_ptr<net::UDPConn>> DialUDP(std::string_view network, const std::optional<net::Addr>& local,
                                                const net::Addr& remote) override;
  Result<std::shared_ptr<net::Listener>> ListenTCP(std::string_view network,
                                                   const std::optional<net::Addr>& local) override;
  Result<std::shared_ptr<net::TCPConn>> DialTCP(std::string_view network, const std::optional<net::Addr>& local,
                                                const net::Addr& remote) override;
  Result<std::shared_ptr<net::Conn>> Dial(std::string_view network, std::string_view address) override;
  Result<net::Addr> ResolveUDPAddr(std::string_view network, std::string_view address) override;
  Result<net::Addr> ResolveTCPAddr(std::string_view network, std::string_view address) override;
  Result<net::IPAddr> ResolveIPAddr(std::string_view network, std::string_view host) override;
  std::shared_ptr<net::Dialer> CreateDialer(net::DialerOptions options) override;
  std::shared_ptr<net::ListenConfig> CreateListenConfig(net::ListenConfigOptions options) override;

  const Context& context() const { return ctx_; }

 private:
  const std::shared_ptr<Network> owner_;
  const Context ctx_;
};

}  // namespace brindlex::nativep2p
