// The "service_bootstrap_" operations and the process's one service-bootstrap
// manager.
#pragma once

#include "core/bridge/command.h"
#include "core/bridge/outcome.h"

namespace brindlex::bridge {

// Answers every operation whose name begins with "service_bootstrap_",
// including its own "unsupported Desktop service bootstrap action".
Outcome DispatchServiceBootstrap(const Command& cmd);

// Cancels the current manager's run, if there is a manager. Used by
// "shutdown".
void CancelServiceBootstrap();

}  // namespace brindlex::bridge
