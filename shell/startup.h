// The process entry of the desktop application: decides the kind of run,
// brings the core up, composes the page's initialisation script, wires the
// desktop framework and enters its run loop.
#pragma once

#include <functional>

#include "framework/app.h"
#include "shell/lifecycle.h"

namespace brindlex::shell {

// Lets an integration test watch the application it runs in-process.
struct StartupHooks {
  // Called with the builder after the shell's own registrations, just before
  // the application is built.
  std::function<void(framework::Builder&)> extend_builder;
  // Called on every page-load event after the shell's own handling (the
  // builder keeps one page-load handler, which the shell owns).
  framework::PageLoadHandler on_page_load;
  // Asked for page commands that are none of the shell's own (the builder
  // keeps one command handler, which the shell owns).
  framework::CommandHandler on_command;
  // Called with the lifecycle's steps before the lifecycle is made, so a
  // test can watch or replace what the exit reaches.
  std::function<void(LifecycleSteps&)> adjust_lifecycle_steps;
};

// Runs on the main thread and ends the process: 0 after `--version` or when
// another instance runs (it is asked to show itself), the ordered shutdown's
// code (0 or 1) when the run loop ends, 1 after the start-up failure path, 101
// when the application context cannot be created.
[[noreturn]] void run_main(int argc, char** argv, const StartupHooks& hooks = {});

}  // namespace brindlex::shell
