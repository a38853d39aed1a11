// The two process modes that end before the application starts: the update
// helper (chosen by the environment) and the update command line
// "update --apply-if-idle". Each makes exactly one core call.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::shell {

inline constexpr const char* kHelperParentVariable = "BRINDLEX_CLIENT_UPDATE_HELPER_PARENT";
inline constexpr const char* kHelperIdVariable = "BRINDLEX_CLIENT_UPDATE_HELPER_ID";

// With the helper parent variable set (even empty): sends "update_helper"
// and answers true once the core's helper run succeeded. False without the
// variable. Fails with the environment's or the core's text.
Result<bool> run_update_helper(std::string_view config_path);

// Whether args (after the program name) ask for "update --apply-if-idle";
// the grammar's error texts otherwise. "--config" and its value, and words
// starting "--config=", are passed over.
Result<bool> scan_update_cli(std::span<const std::string> args);

// When args ask for the update command line: sends "update_apply_if_idle"
// and writes the core's answer as one compact JSON line to out; true then.
Result<bool> run_update_cli(std::span<const std::string> args, std::string_view config_path,
                            std::FILE* out = stdout);

}  // namespace brindlex::shell
