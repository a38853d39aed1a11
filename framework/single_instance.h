// One running instance of the windowed application per user session.
#pragma once

#include <string>

#include "core/base/error.h"

namespace brindlex::framework {

// Claims the application identifier on the session bus. True: this process
// is the primary instance; once the application runs, a later launch reaches
// it as a Reopen run event. False: another instance runs; it has been asked to
// show itself and this process should exit 0 before initialising anything
// else. Without a session bus every process is primary. Call it at most once,
// on the thread that will build and run the application; needs no display.
Result<bool> ClaimSingleInstance(const std::string& identifier);

}  // namespace brindlex::framework
