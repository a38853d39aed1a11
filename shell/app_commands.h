// The shell's own page commands, called by the page under their bare names:
// desktop_service_bootstrap, desktop_pointer_down_ack, desktop_attention,
// desktop_update_ready and desktop_update.
//
// invoke_app_command matches the name byte for byte, decodes the arguments
// strictly (a bad one rejects the call with the framework's argument error and
// no body runs) and hands the call to its body. The two window commands run
// at once on the main thread; the three others run as tasks of the runtime's
// pool for blocking work, where they also decode their arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error.h"
#include "framework/app_handle.h"
#include "framework/ipc.h"
#include "framework/window.h"

namespace brindlex::shell {

// `button`: absent and null both mean no button.
struct PointerDownAck {
  std::optional<int16_t> button;
};
struct AttentionRequest {
  int64_t badge_count = 0;
  bool has_pending_interaction = false;
};
// desktop_service_bootstrap and desktop_update: the body decides which
// actions it accepts.
struct ActionRequest {
  std::string action;
};
// desktop_update_ready: the page's build information, as its JSON text.
struct UpdateReady {
  std::string build_json;
};
using AppCommandArgs = std::variant<PointerDownAck, AttentionRequest, ActionRequest, UpdateReady>;

// A task body's answer: the JSON value the call resolves with, or the error
// object (JSON) it rejects with.
using AppCommandAnswer = std::expected<std::string, std::string>;

// The work behind each command. An empty body rejects the call with
// "<command> is not available in this build" after its arguments decoded.
struct AppCommandBodies {
  // Main thread; never fails.
  std::function<void(const framework::Window& caller, std::optional<int16_t> button)> pointer_down_ack;
  // Main thread; an error text rejects the call with the text as a JSON string.
  std::function<std::optional<std::string>(const framework::Window& caller, const AttentionRequest&)> attention;
  // Blocking pool.
  std::function<AppCommandAnswer(const framework::AppHandle&, const ActionRequest&)> service_bootstrap;
  std::function<AppCommandAnswer(const framework::AppHandle&, const UpdateReady&)> update_ready;
  std::function<AppCommandAnswer(const framework::AppHandle&, const ActionRequest&)> update;
};

// True when command is one of the five names (exact bytes).
bool is_app_command(std::string_view command);

// Decodes the arguments of the command args names; the error is the
// framework's argument error. The command must be one of the five.
Result<AppCommandArgs> decode_app_command(const framework::Args& args);

// The shell's command handler: false, doing nothing, for any other name.
bool invoke_app_command(const AppCommandBodies& bodies, framework::Invoke& call);

}  // namespace brindlex::shell
