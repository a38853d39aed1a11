// The agent's enumerations with their fixed values, and the configuration
// record an agent is built from (absent tunables take their defaults).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ice/candidate.h"
#include "core/ice/mux.h"
#include "core/ice/networktype.h"
#include "core/net/logger.h"
#include "core/net/net.h"
#include "core/stun/message.h"
#include "core/stun/uri.h"

namespace brindlex::ice {

enum class ConnectionState : int {
  kNew = 1, kChecking = 2, kConnected = 3, kCompleted = 4, kFailed = 5, kDisconnected = 6, kClosed = 7
};
// "New" ... "Closed"; "Invalid" for any other value.
std::string_view String(ConnectionState s);

enum class GatheringState : int { kNew = 1, kGathering = 2, kComplete = 3 };
// "new", "gathering", "complete"; "Unknown" otherwise.
std::string_view String(GatheringState s);

enum class ContinualGatheringPolicy : int { kGatherOnce = 0, kGatherContinually = 1 };
// "gather_once", "gather_continually"; "unknown" otherwise.
std::string_view String(ContinualGatheringPolicy p);

enum class MulticastDNSMode : uint8_t { kDisabled = 1, kQueryOnly = 2, kQueryAndGather = 3 };

using Duration = std::chrono::nanoseconds;

class CandidatePair;
// Sees an inbound binding request once it passed its checks; true nominates
// the pair.
using BindingRequestHandler = std::function<bool(const stun::Message&, const std::shared_ptr<Candidate>& local,
                                                 const std::shared_ptr<Candidate>& remote, CandidatePair* pair)>;

// Every tunable is optional: absent takes the default, an explicit 0 stays 0.
struct AgentConfig {
  std::vector<stun::URI> Urls;
  uint16_t PortMin = 0;
  uint16_t PortMax = 0;
  std::string LocalUfrag;
  std::string LocalPwd;
  std::vector<NetworkType> NetworkTypes;
  std::vector<NetworkType> TurnTransportProtocols;
  std::vector<CandidateType> CandidateTypes;
  std::string MulticastDNSHostName;
  std::optional<ice::MulticastDNSMode> MulticastDNSMode;
  std::shared_ptr<net::LoggerFactory> LoggerFactory;
  std::shared_ptr<net::Net> Net;
  std::shared_ptr<ice::TCPMux> TCPMux;
  std::shared_ptr<ice::UDPMux> UDPMux;
  std::shared_ptr<UniversalUDPMux> UDPMuxSrflx;
  std::shared_ptr<net::ProxyDialer> ProxyDialer;
  ice::BindingRequestHandler BindingRequestHandler;
  std::function<bool(const std::string&)> InterfaceFilter;
  std::function<bool(const net::IPAddr&)> IPFilter;
  std::function<bool(const net::IPAddr&)> RemoteIPFilter;
  // The older one-to-one NAT list ("external" or "external/local"), turned
  // into address rewrite rules of the given type (unset: host).
  std::vector<std::string> NAT1To1IPs;
  CandidateType NAT1To1IPCandidateType = CandidateType::kUnspecified;
  bool Lite = false;
  bool IncludeLoopback = false;
  bool InsecureSkipVerify = false;
  bool DisableActiveTCP = false;
  bool EnableUseCandidateCheckPriority = false;

  std::optional<uint16_t> MaxBindingRequests;
  std::optional<Duration> HostAcceptanceMinWait;
  std::optional<Duration> SrflxAcceptanceMinWait;
  std::optional<Duration> PrflxAcceptanceMinWait;
  std::optional<Duration> RelayAcceptanceMinWait;
  std::optional<Duration> STUNGatherTimeout;
  std::optional<uint16_t> TCPPriorityOffset;
  std::optional<Duration> DisconnectedTimeout;
  std::optional<Duration> FailedTimeout;
  std::optional<Duration> KeepaliveInterval;
  std::optional<Duration> CheckInterval;
};

// Entries must be 1 to 4 ("invalid transport protocol type"); duplicates are
// dropped keeping the first occurrence's order.
Result<std::vector<NetworkType>> sanitizeTransportNetworkTypes(const std::vector<NetworkType>& types);

// Longer than 5 characters, ending in ".local", exactly one ".".
bool validMulticastDNSHostName(std::string_view name);
// A random version-4 UUID followed by ".local".
Result<std::string> generateMulticastDNSName();

// Local credentials: empty ones are drawn from a secure random source (16 and
// 32 letters); a ufrag under 3 or a password under 16 characters is refused.
struct LocalCredentials {
  std::string ufrag;
  std::string pwd;
};
Result<LocalCredentials> makeLocalCredentials(std::string_view ufrag, std::string_view pwd);
// The two length checks alone (characters counted as code points); an empty
// value passes, being drawn at random when the credentials are made.
Error checkLocalCredentials(std::string_view ufrag, std::string_view pwd);

}  // namespace brindlex::ice
