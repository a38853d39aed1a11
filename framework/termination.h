// Termination requests: SIGTERM, SIGINT and SIGHUP, and the Quit item of the
// application menu. The application may answer now, later or cancel. And the
// loss of the X display, which ends the process in any case.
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

// Runs when the connection to the X display breaks, on the thread that found
// it broken (the main thread, inside GTK), in place of GDK's immediate exit.
// It must not touch GTK nor wait for the main thread; when it returns, the
// standard streams are flushed and the process ends with status 1.
using DisplayLostHook = std::function<void(const AppHandle&)>;

// Installs the hook; once per process (fails when one is installed). Main
// thread, after Build. Does nothing on a display that is not X11.
Error SetDisplayLostHook(const AppHandle& app, DisplayLostHook hook);

}  // namespace brindlex::framework
