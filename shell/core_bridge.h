// The shell's door to the native core: one JSON command in, its result or an
// error object out, and emergency records for failures with no caller.
//
// Both go through the plugin "native-platform", which counts the calls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace brindlex::shell {

// The result of one bridge command: the reply's `result` as JSON text ("null"
// when the reply has none), or the error object as JSON text (the whole reply
// when it has `error_code`).
using CallResult = std::expected<std::string, std::string>;

// Sends command_json (one compact JSON object with "operation") to the core on
// the calling thread and waits for the reply. Any thread.
CallResult call(std::string_view command_json);

// The core's largest "shutdown" and "emergency_flush" budget.
inline constexpr uint64_t kMaxCoreBudgetMs = 4500;

// The core's "shutdown" or "emergency_flush" command (operation) with its
// budget: {"operation":operation,"shutdown_budget_ms":budget_ms}.
std::string budget_command(std::string_view operation, uint64_t budget_ms);

// The update router's command: {"operation":operation,"update":{...}} with
// the members fill writes into "update" (none without fill).
std::string update_command(std::string_view operation, const std::function<void(json::Writer&)>& fill = {});

// Hands one line with nowhere else to go to the core's emergency record; NUL
// bytes become spaces. Never fails; any thread.
void emergency(std::string_view text);

// A JSON value without spaces, object members in ascending byte order of their
// keys; text that does not parse is given back unchanged.
std::string compact_json_text(std::string_view json_text);

// The member key of the JSON object in object_json written as compact JSON
// (a string keeps its quotes), or "null" when it is missing or the text is
// not an object.
std::string member_json_text(std::string_view object_json, std::string_view key);

}  // namespace brindlex::shell
