// The system's requests to end the application (SIGTERM, SIGINT, SIGHUP and
// the menu's Quit item, through the framework's termination hook) become the
// ordered shutdown; each waiting request gets exactly one reply when it ends.
// A lost display ends the process too, after stopping the core.
#pragma once

#include <string>

#include "core/base/error.h"
#include "framework/app_handle.h"
#include "framework/termination.h"

namespace brindlex::shell {

// Keeps the application handle for the hook and installs it; once per
// process. Fails with "Desktop native termination owner already registered"
// on a second call, and with "Desktop delegate already owns native
// termination; refusing to overwrite it" when another hook is installed.
Error register_termination_owner(const framework::AppHandle& app);

// The hook, on the main thread: now once the shutdown has finished; else
// marks a reply as pending, begins the shutdown (or joins the running one)
// and answers later.
framework::TerminationReply application_should_terminate(const framework::AppHandle& app);

// At the end of the shutdown: replies to a waiting termination request and
// answers true, or answers false when none waits (the caller then asks the
// framework to exit). Any thread; never waits.
bool complete_native_termination(const framework::AppHandle& app);

// Installs the framework's display-lost hook: the emergency record "Desktop
// display connection lost", then the exit as when the run loop ends (the
// page's logs are not drained, the core is stopped and flushed within what
// is left of the exit deadline), then exit status 1, or the shutdown's code
// when a quit request had already started it. Main thread, once.
Error watch_display_loss(const framework::AppHandle& app);

}  // namespace brindlex::shell
