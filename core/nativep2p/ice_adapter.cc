/*
 * Builds both agent options from one shared Network, so sockets and proxy dials use the same
 * aliases.
 */
#include "core/nativep2p/ice_adapter.h"

#include "core/ice/agent_options.h"

namespace brindlex::nativep2p {

std::vector<ice::AgentOption> iceAgentOptions(const std::shared_ptr<Network>& network) {
  return {ice::WithNet(network), ice::WithProxyDialer(network)};
}

}  // namespace brindlex::nativep2p
