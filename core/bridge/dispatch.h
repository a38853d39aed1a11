// Decoding and routing of one bridge command.
#pragma once

#include <string_view>

#include "core/bridge/command.h"
#include "core/bridge/outcome.h"

namespace brindlex::bridge {

// Decodes the command text and runs the operation it names: the exact names
// first, then the "p2p_", "update_" and "service_bootstrap_" routers, then
// the owner operations. A text that does not decode fails with
// "decode Desktop native command: " and the reader's message.
Outcome dispatch(std::string_view text);

// The owner operations ("shutdown", the HTTP operations and any other name),
// behind the budget check and the host gate.
Outcome dispatchOwnerCommand(const Command& cmd);

}  // namespace brindlex::bridge
