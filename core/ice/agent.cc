#include "core/ice/agent.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "core/ice/agent_options.h"

namespace brindlex::ice {
namespace {

uint64_t NextTieBreaker() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return rng();
}

bool Contains(const std::vector<CandidateType>& types, CandidateType t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

}  // namespace

void initWithDefaults(Agent& a, const AgentConfig& c) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  a.maxBindingRequests = c.MaxBindingRequests.value_or(7);
  a.hostAcceptanceMinWait = c.HostAcceptanceMinWait.value_or(Duration{0});
  a.srflxAcceptanceMinWait = c.SrflxAcceptanceMinWait.value_or(milliseconds(500));
  a.prflxAcceptanceMinWait = c.PrflxAcceptanceMinWait.value_or(seconds(1));
  const bool relay_only = c.CandidateTypes.size() == 1 && c.CandidateTypes[0] == CandidateType::kRelay;
  a.relayAcceptanceMinWait = c.RelayAcceptanceMinWait.value_or(relay_only ? Duration{0} : Duration(seconds(2)));
  a.stunGatherTimeout = c.STUNGatherTimeout.value_or(seconds(5));
  a.tcpPriorityOffset = c.TCPPriorityOffset.value_or(27);
  a.disconnectedTimeout = c.DisconnectedTimeout.value_or(seconds(5));
  a.failedTimeout = c.FailedTimeout.value_or(seconds(25));
  a.keepaliveInterval = c.KeepaliveInterval.value_or(seconds(2));
  a.checkInterval = c.CheckInterval.value_or(milliseconds(200));
  a.candidateTypes = c.CandidateTypes.empty()
                         ? std::vector<CandidateType>{CandidateType::kHost, CandidateType::kServerReflexive,
                                                      CandidateType::kRelay}
                         : c.CandidateTypes;
}

Result<std::unique_ptr<Agent>> newAgentFromConfig(const AgentConfig* config_or_none,
                                                  const std::vector<AgentOption>& options) {
  static const AgentConfig kEmpty;
  const AgentConfig& config = config_or_none ? *config_or_none : kEmpty;
  if (config.PortMax < config.PortMin) return Fail(NewError("invalid port"));
  auto network_types = sanitizeTransportNetworkTypes(config.NetworkTypes);
  if (!network_types) return Fail(network_types.error());
  auto turn_types = sanitizeTransportNetworkTypes(config.TurnTransportProtocols);
  if (!turn_types) return Fail(turn_types.error());

  std::string mdns_name = config.MulticastDNSHostName;
  if (mdns_name.empty()) {
    auto generated = generateMulticastDNSName();
    if (!generated) return Fail(generated.error());
    mdns_name = *generated;
  }
  if (!validMulticastDNSHostName(mdns_name)) {
    return Fail(NewError("invalid mDNS HostName, must end with .local and can only contain a single '.'"));
  }

  std::unique_ptr<Agent> a(new Agent());
  a->mDNSName = mdns_name;
  a->mDNSMode = a->phaseMDNSMode = config.MulticastDNSMode.value_or(MulticastDNSMode::kQueryOnly);
  a->loggerFactory = config.LoggerFactory ? config.LoggerFactory : std::make_shared<net::DefaultLoggerFactory>();
  a->log = a->loggerFactory->NewLogger("ice");
  a->tieBreaker = NextTieBreaker();
  a->lite = config.Lite;
  a->networkTypes = *network_types;
  a->turnTransportProtocols = *turn_types;
  a->portMin = config.PortMin;
  a->portMax = config.PortMax;
  a->urls = config.Urls;
  a->net = config.Net;
  a->interfaceFilter = config.InterfaceFilter;
  a->ipFilter = config.IPFilter;
  a->remoteIPFilter = config.RemoteIPFilter;
  a->includeLoopback = config.IncludeLoopback;
  a->insecureSkipVerify = config.InsecureSkipVerify;
  a->disableActiveTCP = config.DisableActiveTCP;
  a->enableUseCandidateCheckPriority = config.EnableUseCandidateCheckPriority;
  initWithDefaults(*a, config);
  a->localUfrag = config.LocalUfrag;
  a->localPwd = config.LocalPwd;

  for (const AgentOption& option : options) {
    if (Error err = option(*a)) return Fail(err);
  }
  a->phaseMDNSMode = a->mDNSMode;

  if (a->lite && !(a->candidateTypes.size() == 1 && a->candidateTypes[0] == CandidateType::kHost)) {
    return Fail(NewError("lite agents must only use host candidates"));
  }
  if (!a->urls.empty() && !Contains(a->candidateTypes, CandidateType::kServerReflexive) &&
      !Contains(a->candidateTypes, CandidateType::kRelay)) {
    return Fail(NewError("agent does not need URL with selected candidate types"));
  }

  auto credentials = makeLocalCredentials(a->localUfrag, a->localPwd);
  if (!credentials) return Fail(credentials.error());
  a->localUfrag = credentials->ufrag;
  a->localPwd = credentials->pwd;
  a->restartGeneration.fetch_add(1);

  a->constructed = true;
  return a;
}

Result<std::unique_ptr<Agent>> NewAgentWithOptions(const std::vector<AgentOption>& options) {
  return newAgentFromConfig(nullptr, options);
}

}  // namespace brindlex::ice
