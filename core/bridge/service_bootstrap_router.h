// The "service_bootstrap_" operations and the process's one service-bootstrap
// manager.
#pragma once

#include <functional>
#include <memory>

#include "core/base/error.h"
#include "core/bridge/command.h"
#include "core/bridge/outcome.h"
#include "core/servicebootstrap/bootstrap.h"

namespace brindlex::bridge {

// The environment variable whose non-empty value replaces the service index
// location of every "service_bootstrap_initialize" (and drops its fallback).
inline constexpr const char* kServiceFeedVariable = "BRINDLEX_SERVICE_BOOTSTRAP_FEED";

// Answers every operation whose name begins with "service_bootstrap_",
// including its own "unsupported Desktop service bootstrap action", in every
// host state. The service-bootstrap lock guards only the manager reference;
// "service_bootstrap_start" blocks for the run it starts.
Outcome DispatchServiceBootstrap(const Command& cmd);

// Cancels the current manager's run, if there is a manager. Used by
// "shutdown".
void CancelServiceBootstrap();

// How "service_bootstrap_initialize" makes a manager: NewManager, unless a
// test put in its own.
using ServiceBootstrapFactory =
    std::function<Result<std::shared_ptr<servicebootstrap::Manager>>(const servicebootstrap::Policy& policy)>;

// Replaces the manager factory; call before the first
// "service_bootstrap_initialize".
void SetServiceBootstrapFactoryForTesting(ServiceBootstrapFactory factory);

}  // namespace brindlex::bridge
