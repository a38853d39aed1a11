/*
 * Joins the page, the desktop shell and the speech and preview code around one shared document
 * state. A page command is offered to the bridge commands, then the preview commands, then the
 * speech commands, until one of them claims it, and its outcome goes back through the call's
 * responder. The shell's functions at the end forward to the same Bridge() and Document(), so both
 * sides judge an epoch against the same state. Set-up publishes the runtime and gives the speech
 * code its document checks; until then, speech treats every epoch as superseded.
 */
#include "plugins/native_platform/plugin/plugin.h"

#include <atomic>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "framework/ipc.h"
#include "framework/task_runtime.h"
#include "platform/viewer/system_viewer.h"
#include "plugins/native_platform/file_preview/preview_commands.h"
#include "plugins/native_platform/plugin/document_state.h"
#include "plugins/native_platform/plugin/page_commands.h"
#include "plugins/native_platform/speech/speech.h"

namespace brindlex::native_platform {

namespace {

// The application's runtime once the plugin is set up; begin tasks run on
// its pool for blocking work. A document begun before that (no page can
// load before set-up, but nothing stops the shell) gets a thread of its own.
std::atomic<framework::TaskRuntime*> g_runtime{nullptr};

// Looks the runtime up on each call, so a document state built before set-up moves to the pool as
// soon as the runtime is published. The acquire load pairs with the release store in setup_plugin.
void spawn_blocking(std::function<void()> task) {
  if (framework::TaskRuntime* runtime = g_runtime.load(std::memory_order_acquire)) {
    runtime->SpawnBlocking(std::move(task));
    return;
  }
  try {
    // The task is copied, not moved: if the thread cannot start, the handler below still needs a
    // callable task. The handler covers only the start of the thread; an exception escaping the
    // task on the new thread would end the process.
    std::thread(task).detach();
  } catch (const std::system_error&) {
    // No thread to be had: beginning late beats a document that never
    // becomes ready.
    task();
  }
}

// DOCUMENT: the process-wide document state; never destroyed.
Documents& Document() {
  static Documents* documents = new Documents(Bridge(), DocumentOptions{spawn_blocking, speech::retire_speech_sessions});
  return *documents;
}

// One environment serves set-up, commands and run events. It is never freed, so the reference
// stays valid during exit, and its callbacks capture nothing but look up the document and the
// bridge when called.
const file_preview::PreviewEnv& PreviewEnv() {
  static const file_preview::PreviewEnv* env = new file_preview::PreviewEnv{
      [](uint64_t epoch) { return Document().require_document(epoch); },
      [](std::string_view text) { Bridge().emergency(text); },
      std::make_shared<viewer::GioViewer>(),
  };
  return *env;
}

void answer(const framework::Responder& responder, PageReply reply) {
  switch (reply.kind) {
    case PageReply::Kind::kResolve:
      responder.Resolve(std::move(reply.body));
      break;
    case PageReply::Kind::kReject:
      responder.Reject(std::move(reply.body));
      break;
    case PageReply::Kind::kRejectText:
      responder.RejectText(reply.body);
      break;
  }
}

void answer(const framework::Responder& responder, speech::SpeechAnswer outcome) {
  if (outcome) {
    responder.Resolve(std::move(*outcome));
  } else {
    responder.Reject(std::move(outcome.error().json));
  }
}

// Reads one argument of a command that runs at once; a failure rejects the
// call with the framework's argument error.
template <typename T>
bool get_call_arg(const framework::Invoke& call, std::string_view key, T& out) {
  // T follows from out, so a uint64_t variable asks for a number and a std::string for text. On
  // failure out keeps its old value and the call has already been answered, so the caller must not
  // answer again.
  Result<T> value = call.args().Get<T>(key);
  if (!value) {
    call.responder().RejectText(value.error().text());
    return false;
  }
  out = std::move(*value);
  return true;
}

// The dictation commands run at once on the delivering thread; none of them
// waits for the recogniser.
bool invoke_speech_command(framework::Invoke& call) {
  const std::string& name = call.command();
  const framework::Responder& responder = call.responder();
  std::string session_id;
  std::string locale;
  uint64_t epoch = 0;
  if (name == "speech_status") {
    // The && stops at the first bad argument, so a call lacking both locale and document_epoch is
    // rejected once, for locale.
    if (get_call_arg(call, "locale", locale) && get_call_arg(call, "document_epoch", epoch)) {
      answer(responder, speech::speech_status(locale, epoch));
    }
  } else if (name == "speech_start") {
    if (get_call_arg(call, "session_id", session_id) && get_call_arg(call, "locale", locale) &&
        get_call_arg(call, "document_epoch", epoch)) {
      // Read last, so a call with a bad plain argument never gets as far as a channel. If the same
      // session and epoch is already held, speech_start resolves with null, drops this new channel
      // and keeps the earlier one.
      Result<framework::Channel> on_event = call.args().Get<framework::Channel>("on_event");
      if (!on_event) {
        responder.RejectText(on_event.error().text());
      } else {
        answer(responder,
               speech::speech_start(session_id, locale, epoch, speech::PageSpeechChannel(std::move(*on_event))));
      }
    }
  } else if (name == "speech_stop") {
    if (get_call_arg(call, "session_id", session_id) && get_call_arg(call, "document_epoch", epoch)) {
      answer(responder, speech::speech_stop(session_id, epoch));
    }
  } else {
    // False means the name is unknown and nothing was answered; a known command returns true even
    // when it was rejected.
    return false;
  }
  return true;
}

bool invoke_plugin_command(framework::Invoke& call) {
  framework::Responder responder = call.responder();
  PageContext context{&Bridge(), &Document(), &call.app().Runtime()};
  // The callback owns a copy of the responder, so answering does not depend on call still
  // existing.
  if (dispatch_bridge_command(context, call.command(), call.args(),
                              [responder](PageReply reply) { answer(responder, std::move(reply)); })) {
    return true;
  }
  if (file_preview::invoke_preview_command(call, PreviewEnv())) return true;
  return invoke_speech_command(call);
}

Error setup_plugin(const framework::AppHandle& app) {
  g_runtime.store(&app.Runtime(), std::memory_order_release);
  // speech_start and the recogniser's event path run these checks while holding the session lock,
  // which is not recursive. They must therefore never call back into speech functions that take
  // it, such as retire_speech_sessions.
  speech::install_speech_document_checks(speech::SpeechDocumentChecks{
      [](uint64_t epoch) -> std::optional<speech::ErrorObject> {
        std::optional<std::string> stale = Document().require_document(epoch);
        if (!stale) return std::nullopt;
        return speech::ErrorObject{std::move(*stale)};
      },
      [](uint64_t epoch) -> std::expected<bool, speech::ErrorObject> {
        std::expected<bool, std::string> current = Document().current_document(epoch);
        if (!current) return std::unexpected(speech::ErrorObject{std::move(current.error())});
        return *current;
      },
  });
  // A cache that cannot be cleared is reported, never a reason not to start.
  return file_preview::preview_setup_hook(app, PreviewEnv());
}

}  // namespace

framework::Plugin init_plugin() {
  framework::Plugin plugin;
  plugin.name = kPluginName;
  plugin.on_command = invoke_plugin_command;
  plugin.on_setup = setup_plugin;
  plugin.on_run_event = [](const framework::AppHandle& app, const framework::RunEvent& event) {
    file_preview::preview_run_event_hook(app, event, PreviewEnv());
  };
  return plugin;
}

BridgeOutcome call(std::string_view command_json) { return Bridge().call(command_json); }

void emergency(std::string_view text) { Bridge().emergency(text); }

std::string take_bridge_call_snapshot() { return Bridge().take_bridge_call_snapshot(); }

Error begin_document() { return Document().begin_document(); }

std::optional<std::string> retire_document() { return Document().retire_document(); }

std::expected<bool, std::string> current_document(uint64_t epoch) { return Document().current_document(epoch); }

std::optional<std::string> require_document(uint64_t epoch) { return Document().require_document(epoch); }

std::optional<std::string> drain_source_logs(const framework::AppHandle& app,
                                             std::chrono::steady_clock::duration budget) {
  // The callback borrows app by reference, so it may be used only until this call returns.
  return Document().drain_source_logs([&app] { return app.Emit("desktop-logs-stop", "null"); }, budget);
}

std::optional<std::string> require_log_seal() { return Document().require_log_seal(); }

}  // namespace brindlex::native_platform
