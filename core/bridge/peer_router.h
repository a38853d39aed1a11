// The "p2p_" operations: the host gate, the operations on the document's
// peer owner, and the look-up of one peer for the others.
#pragma once

#include "core/bridge/command.h"
#include "core/bridge/outcome.h"

namespace brindlex::bridge {

// Answers every operation whose name begins with "p2p_". Keeps no state;
// holds the host lock only for the gate.
Outcome DispatchPeer(const Command& cmd);

}  // namespace brindlex::bridge
