#pragma once

#include <string_view>

#include "core/base/error.h"
#include "core/config/config.h"

namespace brindlex::config::internal {

// Decodes the TOML text over config: every known key of the five tables
// replaces its value, every other key is appended to config.unknown_keys as
// a dotted path in the order it appears. Fails on a syntax error, a value of
// the wrong type (a table where a value belongs included) or a text beyond
// the bounds of CheckTomlBounds; config is then partly written and must be
// dropped.
Error DecodeToml(std::string_view text, Config& config);

}  // namespace brindlex::config::internal
