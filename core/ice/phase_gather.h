// Phased gathering helpers shared by the gathering steps: the network types
// of a family, the IPv6 addresses a native network may use, and the wrapper
// that tells an unanswered TURN allocation from a refused one.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/ice/networktype.h"
#include "core/net/conn.h"
#include "core/stun/uri.h"

namespace brindlex::ice {

// Without a family in ctx, types unchanged; otherwise the family's types of
// types (an empty list standing for UDP4, UDP6, TCP4, TCP6), in order.
std::vector<NetworkType> phaseNetworkTypes(const Context& ctx, const std::vector<NetworkType>& types);

// False for an invalid or IPv4 address, ::/96 and fec0::/10; true for any
// other IPv6 address.
bool NativeIPv6AddressEligible(const net::IPAddr& ip);

// Splits urls, keeping their order, into those whose canonical text is in
// preferred and the rest.
std::pair<std::vector<stun::URI>, std::vector<stun::URI>> preferredGatherURLs(const std::vector<stun::URI>& urls,
                                                                              const std::vector<std::string>& preferred);

// The socket a TURN client talks to its server through, watching the last
// Allocate request: whether it was written whole and whether anything with
// its transaction id came back. Everything else goes straight through.
class phaseTURNConn final : public net::PacketConn {
 public:
  explicit phaseTURNConn(std::shared_ptr<net::PacketConn> conn) : conn_(std::move(conn)) {}

  Result<net::Datagram> ReadFrom(std::span<uint8_t> buf) override;
  Result<size_t> WriteTo(std::span<const uint8_t> data, const net::Addr& to) override;
  Error Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(net::Deadline d) override { return conn_->SetDeadline(d); }
  Error SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Error SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }

  // Stops watching: (unanswered, socket errors seen). Unanswered means the
  // last Allocate was written whole, nothing came back for it and no socket
  // error was seen.
  std::pair<bool, Error> finishAllocation();

 private:
  std::shared_ptr<net::PacketConn> conn_;
  std::atomic<bool> tracking_{true};
  std::mutex mu_;
  std::array<uint8_t, 12> id_{};  // guarded by mu_
  bool sent_ = false;             // guarded by mu_
  bool received_ = false;         // guarded by mu_
  Error ioError_;                 // guarded by mu_
};

// Without a phase control in ctx: conn itself and no wrapper; otherwise a
// new watching wrapper, as the socket and as the wrapper.
std::pair<std::shared_ptr<net::PacketConn>, std::shared_ptr<phaseTURNConn>> observePhaseTURN(
    const Context& ctx, const std::shared_ptr<net::PacketConn>& conn);

}  // namespace brindlex::ice
