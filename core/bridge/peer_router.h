// The "p2p_" operations: the host gate, the operations on the document's
// peer owner, and the look-up of one peer for the others.
#pragma once

#include "core/bridge/command.h"
#include "core/bridge/outcome.h"

namespace brindlex::bridge {

// Answers every operation whose name begins with "p2p_": host stopped before
// "initialize" and after "shutdown", document superseded for another epoch,
// then the operation, whatever its name. Keeps no state; holds the host lock
// only for that gate. "p2p_poll" blocks until the peer's next event.
Outcome DispatchPeer(const Command& cmd);

}  // namespace brindlex::bridge
