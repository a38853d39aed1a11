// The ICE agent record: its configuration as built from an AgentConfig,
// the defaults and the construction-time options.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ice/agent_config.h"

namespace brindlex::ice {

class Agent;
// Applied in order during construction; the first failure aborts it.
using AgentOption = std::function<Error(Agent&)>;

class Agent {
 public:
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  uint64_t tieBreaker = 0;
  bool lite = false;
  bool constructed = false;
  ConnectionState connectionState = ConnectionState::kNew;
  GatheringState gatheringState = GatheringState::kNew;
  MulticastDNSMode phaseMDNSMode = MulticastDNSMode::kQueryOnly;
  MulticastDNSMode mDNSMode = MulticastDNSMode::kQueryOnly;
  std::string mDNSName;
  std::atomic<bool> isControlling{false};
  uint16_t maxBindingRequests = 0;
  Duration hostAcceptanceMinWait{};
  Duration srflxAcceptanceMinWait{};
  Duration prflxAcceptanceMinWait{};
  Duration relayAcceptanceMinWait{};
  Duration stunGatherTimeout{};
  uint16_t tcpPriorityOffset = 0;
  bool disableActiveTCP = false;
  uint16_t portMin = 0;
  uint16_t portMax = 0;
  std::vector<CandidateType> candidateTypes;
  Duration disconnectedTimeout{};
  Duration failedTimeout{};
  Duration keepaliveInterval{};
  Duration checkInterval{};
  std::string localUfrag;
  std::string localPwd;
  std::string remoteUfrag;
  std::string remotePwd;
  std::atomic<uint64_t> restartGeneration{0};
  std::vector<stun::URI> urls;
  std::vector<NetworkType> networkTypes;
  std::vector<NetworkType> turnTransportProtocols;
  std::function<bool(const std::string&)> interfaceFilter;
  std::function<bool(const net::IPAddr&)> ipFilter;
  std::function<bool(const net::IPAddr&)> remoteIPFilter;
  bool includeLoopback = false;
  bool insecureSkipVerify = false;
  bool enableUseCandidateCheckPriority = false;
  bool enableRenomination = false;
  std::function<uint32_t()> nominationValueGenerator;
  uint16_t nominationAttribute = 0xC001;
  ContinualGatheringPolicy continualGatheringPolicy = ContinualGatheringPolicy::kGatherOnce;
  Duration networkMonitorInterval = std::chrono::seconds(2);
  bool automaticRenomination = false;
  Duration renominationInterval = std::chrono::seconds(3);
  std::shared_ptr<net::LoggerFactory> loggerFactory;
  std::shared_ptr<net::LeveledLogger> log;
  std::shared_ptr<net::Net> net;

 private:
  Agent() = default;
  friend Result<std::unique_ptr<Agent>> newAgentFromConfig(const AgentConfig*, const std::vector<AgentOption>&);
};

// Builds from an empty configuration and the options, in order.
Result<std::unique_ptr<Agent>> NewAgentWithOptions(const std::vector<AgentOption>& options);
// A missing configuration counts as an empty one. The steps built: port range,
// network-type lists, mDNS name and mode, logger, defaults, local
// credentials, options, lite and URL checks, the first credentials.
Result<std::unique_ptr<Agent>> newAgentFromConfig(const AgentConfig* config, const std::vector<AgentOption>& options);

// Applies the defaults to every tunable the configuration leaves absent.
void initWithDefaults(Agent& agent, const AgentConfig& config);

}  // namespace brindlex::ice
