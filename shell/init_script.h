// What start-up takes from the effective configuration that the core's
// "initialize" answered, and the page's initialisation script made from it.
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/base/json.h"
#include "shell/window_chrome.h"

namespace brindlex::shell {

// The members start-up reads. A missing table or member, or one of another
// JSON type, counts as absent; booleans are true only for the JSON value true.
struct StartupSettings {
  std::string cloud_base_url;
  // Empty when absent.
  std::string cloud_realm;
  // The seed origins exactly as received, or empty when the page gets none
  // (automatic routing off, or no array).
  std::string cloud_seeds_json;
  bool use_system_title_bar = false;
  bool interaction_flight_recorder = false;
};

// Fails with "Desktop Cloud configuration is missing" when cloud.base_url is
// not a string (an empty one is accepted).
Result<StartupSettings> read_startup_settings(const json::Value& config);

// The globals the page finds before any of its own scripts: each defined with
// its value only (read-only, not enumerable, not configurable), in a fixed
// order whatever the configuration's member order.
std::string compose_init_script(const StartupSettings& settings, const WindowChrome& chrome);

}  // namespace brindlex::shell
