// The options that set an agent's fields during construction. Every option
// but WithUrls fails with "option can only be set during agent construction"
// once the agent is built.
#pragma once

#include "core/ice/agent.h"

namespace brindlex::ice {

// "option can only be set during agent construction".
const Error& ErrAgentOptionNotUpdatable();

AgentOption WithUrls(std::vector<stun::URI> urls);
AgentOption WithNetworkTypes(std::vector<NetworkType> types);
AgentOption WithLocalCredentials(std::string ufrag, std::string pwd);
AgentOption WithCandidateTypes(std::vector<CandidateType> types);
// The network every socket, dial, resolution and interface listing goes
// through; the hooks of network_hooks.h are looked up on it.
AgentOption WithNet(std::shared_ptr<net::Net> network);
// What TURN over TCP and TLS is dialled through.
AgentOption WithProxyDialer(std::shared_ptr<net::ProxyDialer> dialer);
AgentOption WithUDPMux(std::shared_ptr<UDPMux> mux);
AgentOption WithTCPMux(std::shared_ptr<TCPMux> mux);
AgentOption WithBindingRequestHandler(BindingRequestHandler handler);
// Appends to the rules given so far.
AgentOption WithAddressRewriteRules(std::vector<AddressRewriteRule> rules);
AgentOption WithMulticastDNSMode(MulticastDNSMode mode);
AgentOption WithMulticastDNSHostName(std::string name);
AgentOption WithRemoteIPFilter(std::function<bool(const net::IPAddr&)> filter);
AgentOption WithIPFilter(std::function<bool(const net::IPAddr&)> filter);
AgentOption WithInterfaceFilter(std::function<bool(const std::string&)> filter);
AgentOption WithLoggerFactory(std::shared_ptr<net::LoggerFactory> factory);
AgentOption WithPortRange(uint16_t port_min, uint16_t port_max);
AgentOption WithICELite(bool lite);
AgentOption WithSTUNGatherTimeout(Duration d);
AgentOption WithRelayAcceptanceMinWait(Duration d);
AgentOption WithPrflxAcceptanceMinWait(Duration d);
AgentOption WithSrflxAcceptanceMinWait(Duration d);
AgentOption WithHostAcceptanceMinWait(Duration d);
AgentOption WithKeepaliveInterval(Duration d);
AgentOption WithFailedTimeout(Duration d);
AgentOption WithDisconnectedTimeout(Duration d);
AgentOption WithMaxBindingRequests(uint16_t n);
// A positive interval also replaces the renomination interval.
AgentOption WithAutomaticRenomination(Duration interval);
// 0 fails with "invalid nomination attribute type".
AgentOption WithNominationAttribute(uint16_t type);
// No generator fails with "nomination value generator cannot be nil".
AgentOption WithRenomination(std::function<uint32_t()> generator);

}  // namespace brindlex::ice
