// The plugin "native-platform" and what the desktop shell calls of it.
//
//   framework::Builder builder;
//   builder.AddPlugin(native_platform::init_plugin());   // first, once
//   ...
//   native_platform::call(R"({"operation":"initialize"})");
//   native_platform::begin_document();                    // on every page load
//   ...at exit, on the shutdown worker:
//   native_platform::drain_source_logs(app, budget);      // or require_log_seal()
//   native_platform::retire_document();
//   native_platform::call(R"({"operation":"shutdown",...})");
//
// Every function here may be called from any thread. Error objects are
// compact JSON texts with `error_summary` and, where there is one,
// `error_code`; the core's error objects arrive whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "framework/app.h"
#include "framework/app_handle.h"
#include "plugins/native_platform/plugin/bridge_client.h"

namespace brindlex::native_platform {

inline constexpr char kPluginName[] = "native-platform";

// The plugin, to register once with the application builder: its command
// handler answers the fifteen page commands (every other name is left to the
// framework's "Command <name> not found"); its set-up hook installs the
// dictation's document checks and clears the preview cache; its run-event
// hook clears the preview cache on Exit.
framework::Plugin init_plugin();

// One bridge command (a JSON object with `operation`) through DesktopCall on
// the calling thread, blocking until the core answers: the reply's `result`
// ("null" when it has none), or the error object (the whole reply when it
// has `error_code`). Counted by operation for take_bridge_call_snapshot.
BridgeOutcome call(std::string_view command_json);

// Hands a line that has no caller to report to to the core's emergency
// record; NUL bytes become spaces. Never fails.
void emergency(std::string_view text);

// The calls since the last snapshot, by class, as a JSON object:
// p2p_poll, p2p_send, p2p_other, http_poll, http_other, log_records, other.
std::string take_bridge_call_snapshot();

// Starts a new page document: on every page load and when the main window
// is destroyed. Never waits for the core (safe on the main thread); does
// nothing once the host retired. Fails only with "Desktop document lock"
// when the document lock is broken.
Error begin_document();

// Marks the host as closing, once during shutdown, after the log drain and
// before the core's "shutdown". Nothing, or the poisoned-lock object.
std::optional<std::string> retire_document();

// Whether epoch is the current document's and the host is not closing
// (current_document), or the same check as an error object
// (require_document: the superseded object when it fails).
std::expected<bool, std::string> current_document(uint64_t epoch);
std::optional<std::string> require_document(uint64_t epoch);

// The exit drain, on the shutdown worker, while the application handle is
// held: when the page attached a log queue, sends "desktop-logs-stop" to the
// page and waits at most budget for the page's seal. Nothing, or the error
// object to keep among the shutdown errors.
std::optional<std::string> drain_source_logs(const framework::AppHandle& app,
                                             std::chrono::steady_clock::duration budget);
// The drain's verdict without an application handle; never waits.
std::optional<std::string> require_log_seal();

}  // namespace brindlex::native_platform
