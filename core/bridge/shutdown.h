// "shutdown": stops everything the core runs for documents and the network
// within one time budget and reports what was left running.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/bridge/outcome.h"
#include "core/http/http_owner.h"

namespace brindlex::bridge {

// The most of the budget that the HTTP owners' wait may take.
inline constexpr std::chrono::milliseconds kHTTPWaitLimit{3000};

// Runs after the gate has marked the host stopped; current is the HTTP owner
// the gate answered. Every step runs whatever failed before; the report is
// answered also beside the joined failures. Blocks for at most budget_ms
// beyond the time the closes themselves take. Holds the host lock only for
// short reads.
Outcome Shutdown(const std::shared_ptr<http::HTTPOwner>& current, int64_t budget_ms);

}  // namespace brindlex::bridge
