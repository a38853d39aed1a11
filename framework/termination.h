// Termination requests: SIGTERM, SIGINT and SIGHUP, and the Quit item of the
// application menu. The application may answer now, later or cancel.
#pragma once

#include <functional>

#include "core/base/error.h"
#include "framework/app_handle.h"

namespace brindlex::framework {

enum class TerminationReply { kCancel = 0, kNow = 1, kLater = 2 };

// Asked on the main thread for every termination request. kNow ends the
// application (the Exit run event, then the process ends with code 0), kLater
// waits for ReplyToTermination, kCancel keeps running. Without a hook every
// request ends the application at once.
using TerminationHook = std::function<TerminationReply(const AppHandle&)>;

// Records SIGTERM, SIGINT and SIGHUP from now on, before any application
// exists; building the application takes the signals over and turns one
// recorded meanwhile into a termination request as soon as its loop runs.
// Call first thing in main, before anything that needs cleaning up exists.
void HoldTerminationSignals();

// Installs the hook; fails when one is already installed.
Error SetTerminationHook(const AppHandle& app, TerminationHook hook);

// Completes a request answered kLater: true ends the application, false keeps
// it running. Any thread; never waits. Does nothing when no request waits.
void ReplyToTermination(const AppHandle& app, bool terminate);

}  // namespace brindlex::framework
