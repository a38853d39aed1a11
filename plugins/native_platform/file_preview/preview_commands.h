// The preview's page commands and hooks as the plugin "native-platform"
// wires them into the framework:
//
//   PreviewEnv env{require_document_json, emergency, std::make_shared<viewer::GioViewer>()};
//   plugin.on_command = [env](framework::Invoke& call) {
//     if (file_preview::invoke_preview_command(call, env)) return true;
//     ...the plugin's other commands...
//   };
//   plugin.on_setup = [env](const framework::AppHandle& app) { return file_preview::preview_setup_hook(app, env); };
//   plugin.on_run_event = [env](const framework::AppHandle& app, const framework::RunEvent& e) {
//     file_preview::preview_run_event_hook(app, e, env);
//   };
#pragma once

#include <functional>
#include <string>

#include "core/base/error.h"
#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/task_runtime.h"
#include "plugins/native_platform/file_preview/file_preview.h"

namespace brindlex::file_preview {

// How a page call is answered.
struct Reply {
  enum class Kind {
    kResolve,     // body is the JSON value the call resolves with
    kReject,      // body is the error object (JSON) the call rejects with
    kRejectText,  // body is the framework's argument error, rejected as a string
  };
  Kind kind;
  std::string body;
};

// Runs command when it is workspace_file_open, workspace_file_clear or
// workspace_file_capabilities and returns true; the reply comes now or later,
// from any thread. Returns false, answering nothing, for any other name.
// Capabilities answer at once. Open decodes its arguments and checks the
// document in a task on the asynchronous workers and does the work on the
// blocking pool. Clear decodes and checks the document at once, then waits
// for PREVIEW_LOCK on the blocking pool: the calling thread (the main thread
// in the application) never waits while an open's viewer runs.
bool dispatch_preview_command(const std::string& command, const framework::Args& args, const std::string& cache_dir,
                              framework::TaskRuntime& runtime, const PreviewEnv& env,
                              std::function<void(Reply)> reply);

// dispatch_preview_command for one framework page call: the application's
// cache directory and task runtime, answered through the call's responder.
bool invoke_preview_command(framework::Invoke& call, const PreviewEnv& env);

// The set-up hook: clears the cache; a failure goes to env.emergency and the
// hook still succeeds.
Error preview_setup_hook(const framework::AppHandle& app, const PreviewEnv& env);

// The run-event hook: on the Exit event, and no other, clears the cache like
// the set-up hook. Runs on the main thread after the loop has ended, so it
// may wait there for an open in progress.
void preview_run_event_hook(const framework::AppHandle& app, const framework::RunEvent& event, const PreviewEnv& env);

}  // namespace brindlex::file_preview
