// The "update_" operations and the process's one updater record.
#pragma once

#include "core/bridge/command.h"
#include "core/bridge/outcome.h"

namespace brindlex::bridge {

// Answers every operation whose name begins with "update_". This build has
// no packaged application, so no update manager is ever opened: the
// operations answer as an installation without self-update does.
Outcome DispatchUpdate(const Command& cmd);

}  // namespace brindlex::bridge
