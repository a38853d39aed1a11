// Plugging a Network into the ICE agent: the agent opens its sockets and
// resolves its servers through the network, and dials TURN over TCP and TLS
// through it as its proxy dialer, so alias hosts reach their real servers.
#pragma once

#include <memory>
#include <vector>

#include "core/ice/agent.h"
#include "core/nativep2p/network.h"

namespace brindlex::nativep2p {

// The agent options that install network as the agent's network and as its
// proxy dialer; the network must outlive the agent's use of them.
std::vector<ice::AgentOption> iceAgentOptions(const std::shared_ptr<Network>& network);

}  // namespace brindlex::nativep2p
