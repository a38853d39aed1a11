// The ICE agent's state machine against a remote side that is a script. The
// agent runs on a network that has no sockets: its one host candidate reads
// the script's datagrams from a scripted socket, through the candidate's own
// receive path. The first byte picks the role and whether the remote host
// candidate is signalled; then each datagram (stun_script.h) comes from the
// remote candidate or from another address its flags pick, signed under the
// local password (checks to the agent) or the remote one (answers to the
// agent's last check). No outcome may crash, hang or leak, and the agent
// keeps its bound on remote candidates.
// max_len: 16384
#include <chrono>
#include <string>

#include "core/base/context.h"
#include "core/ice/agent.h"
#include "core/ice/agent_config.h"
#include "core/ice/candidate.h"
#include "core/ice/transport.h"
#include "core/net/logger.h"
#include "core/net/net.h"
#include "fuzz/stun_script.h"

namespace {

using namespace brindlex;
using namespace std::chrono_literals;

constexpr std::string_view kLocalUfrag = "fzlocal";
constexpr std::string_view kLocalPwd = "localpassword0123456789";
constexpr std::string_view kRemoteUfrag = "fzremote";
constexpr std::string_view kRemotePwd = "remotepassword0123456789";

// Script flags beyond the shaping ones.
constexpr uint8_t kToAgent = 0x10;    // signed under the local password
constexpr uint8_t kElsewhere = 0x20;  // from another port of the remote host
constexpr uint8_t kOtherHost = 0x40;  // from another host

// A network without sockets: one interface, nothing opened, dialled or
// resolved.
class NoNet final : public net::Net {
 public:
  Result<std::vector<net::Interface>> Interfaces() override { return std::vector<net::Interface>{Iface()}; }
  Result<net::Interface> InterfaceByIndex(int index) override {
    if (index == 2) return Iface();
    return Fail(net::ErrNoSuchInterface());
  }
  Result<net::Interface> InterfaceByName(std::string_view name) override {
    if (name == "fz0") return Iface();
    return Fail(net::ErrNoSuchInterface());
  }
  Result<std::shared_ptr<net::UDPConn>> ListenUDP(std::string_view, const std::optional<net::Addr>&) override {
    return Fail(Refused());
  }
  Result<std::shared_ptr<net::PacketConn>> ListenPacket(std::string_view, std::string_view) override {
    return Fail(Refused());
  }
  Result<std::shared_ptr<net::UDPConn>> DialUDP(std::string_view, const std::optional<net::Addr>&,
                                                const net::Addr&) override {
    return Fail(Refused());
  }
  Result<std::shared_ptr<net::Listener>> ListenTCP(std::string_view, const std::optional<net::Addr>&) override {
    return Fail(Refused());
  }
  Result<std::shared_ptr<net::TCPConn>> DialTCP(std::string_view, const std::optional<net::Addr>&,
                                                const net::Addr&) override {
    return Fail(Refused());
  }
  Result<std::shared_ptr<net::Conn>> Dial(std::string_view, std::string_view) override { return Fail(Refused()); }
  Result<net::Addr> ResolveUDPAddr(std::string_view, std::string_view) override { return Fail(Refused()); }
  Result<net::Addr> ResolveTCPAddr(std::string_view, std::string_view) override { return Fail(Refused()); }
  Result<net::IPAddr> ResolveIPAddr(std::string_view, std::string_view) override { return Fail(Refused()); }
  std::shared_ptr<net::Dialer> CreateDialer(net::DialerOptions) override { return std::make_shared<NoDialer>(); }
  std::shared_ptr<net::ListenConfig> CreateListenConfig(net::ListenConfigOptions) override {
    return std::make_shared<NoListenConfig>();
  }

 private:
  static Error Refused() { return NewError("no sockets on a scripted network"); }
  static net::Interface Iface() {
    net::Interface iface;
    iface.index = 2;
    iface.name = "fz0";
    iface.mtu = 1500;
    iface.flags = net::kFlagUp | net::kFlagRunning | net::kFlagMulticast;
    iface.addrs = {{*net::IPAddr::Parse("10.0.0.1"), 24}};
    return iface;
  }
  struct NoDialer final : net::Dialer {
    Result<std::shared_ptr<net::Conn>> DialContext(const Context&, std::string_view, std::string_view) override {
      return Fail(Refused());
    }
  };
  struct NoListenConfig final : net::ListenConfig {
    Result<std::shared_ptr<net::Listener>> Listen(const Context&, std::string_view, std::string_view) override {
      return Fail(Refused());
    }
    Result<std::shared_ptr<net::PacketConn>> ListenPacket(const Context&, std::string_view,
                                                          std::string_view) override {
      return Fail(Refused());
    }
  };
};

std::shared_ptr<net::LoggerFactory> QuietTrace() {
  static const auto factory = std::make_shared<net::DefaultLoggerFactory>(
      net::LogLevel::kTrace, [](std::string_view, net::LogLevel, std::string_view) {});
  return factory;
}

std::shared_ptr<ice::Candidate> Host(const std::string& address, int port) {
  ice::CandidateHostConfig config;
  config.Network = "udp";
  config.Address = address;
  config.Port = port;
  config.Component = 1;
  auto c = ice::NewCandidateHost(config);
  fuzz::Require(c.has_value());
  return *c;
}

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool controlling = data[0] & 1;
  const bool signalled = data[0] & 2;

  ice::AgentConfig config;
  config.Net = std::make_shared<NoNet>();
  config.LocalUfrag = kLocalUfrag;
  config.LocalPwd = kLocalPwd;
  config.NetworkTypes = {ice::NetworkType::kUDP4};
  config.CandidateTypes = {ice::CandidateType::kHost};
  config.MulticastDNSMode = ice::MulticastDNSMode::kDisabled;
  config.LoggerFactory = QuietTrace();
  config.CheckInterval = 5ms;
  config.KeepaliveInterval = 20ms;
  config.DisconnectedTimeout = 2s;
  config.FailedTimeout = 2s;
  config.HostAcceptanceMinWait = 0ms;
  config.PrflxAcceptanceMinWait = 0ms;
  auto agent = ice::newAgentFromConfig(&config, {});
  fuzz::Require(agent.has_value());

  const net::Addr local_addr = net::Addr::UDP(*net::IPAddr::Parse("10.0.0.1"), 50000);
  const net::Addr remote_addr = net::Addr::UDP(*net::IPAddr::Parse("10.0.0.2"), 5000);
  auto socket = std::make_shared<fuzz::ScriptedSocket>(local_addr);
  const Context& ctx = Context::Background();
  fuzz::Require(!(*agent)->addCandidate(ctx, Host("10.0.0.1", 50000), socket));
  if (signalled) (void)(*agent)->AddRemoteCandidate(Host("10.0.0.2", 5000));
  auto conn = controlling ? (*agent)->StartDial(std::string(kRemoteUfrag), std::string(kRemotePwd))
                          : (*agent)->StartAccept(std::string(kRemoteUfrag), std::string(kRemotePwd));
  fuzz::Require(conn.has_value());

  fuzz::Script script(data + 1, size - 1);
  size_t writes = 0;
  for (int i = 0; i < 64; ++i) {
    auto step = script.Next();
    if (!step) break;
    const bool to_agent = step->Has(kToAgent);
    if (step->Has(fuzz::ScriptStep::kAnswer) && !to_agent) {
      // An answer needs a check to answer: wait briefly for the next one.
      writes = socket->WaitWrites(writes, 10ms);
    }
    std::optional<stun::Message> request = socket->LastRequest();
    net::Addr from = remote_addr;
    if (step->Has(kElsewhere)) from.port = static_cast<uint16_t>(6000 + i);
    if (step->Has(kOtherHost)) from.ip = net::IPAddr::V4(10, 0, 0, static_cast<uint8_t>(3 + i));
    socket->Deliver(fuzz::Shape(*step, request ? &*request : nullptr, Bytes(to_agent ? kLocalPwd : kRemotePwd)),
                    from);
    // A candidate that stopped reading ends the run.
    if (!socket->WaitDrained(2s)) break;
    // The task loop has handled what the candidate passed it.
    fuzz::Require(!(*agent)->run(ctx, [] {}));
  }
  fuzz::Require((*agent)->GetRemoteCandidatesStats().size() <= 2 * ice::kMaxRemoteCandidatesPerGeneration);
  (void)(*agent)->GetCandidatePairsStats();
  (void)(*agent)->GetSelectedCandidatePair();
  (void)(*conn)->Close();
  (void)(*agent)->GracefulClose();
  return 0;
}
