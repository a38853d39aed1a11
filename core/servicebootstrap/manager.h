// The service bootstrap manager with its tools and change callback chosen by
// the caller; NewManager (bootstrap.h) makes one with the built-in tools.
#pragma once

#include <functional>
#include <memory>

#include "core/servicebootstrap/bootstrap.h"
#include "core/servicebootstrap/package.h"

namespace brindlex::servicebootstrap {

// Receives every status that a run's progress or a dismissal publishes (not
// those a start sets directly), outside the manager's lock.
using ChangeFunc = std::function<void(const Status& status)>;

Result<std::shared_ptr<Manager>> NewManagerWith(ChangeFunc on_change, const Policy& policy, Tools tools);

}  // namespace brindlex::servicebootstrap
