// How the shell's background drivers reach the page: one event to every
// listener of the application. A function so drivers can be run without a
// display.
#pragma once

#include <functional>
#include <string_view>

#include "core/base/error.h"
#include "framework/app_handle.h"

namespace brindlex::shell {

// Sends event with payload_json (one JSON value) to every listener; the
// framework's error when it refuses. Never waits; any thread.
using EmitEvent = std::function<Error(std::string_view event, std::string_view payload_json)>;

// The application's emitter; keeps a copy of the handle.
EmitEvent app_emitter(const framework::AppHandle& app);

}  // namespace brindlex::shell
