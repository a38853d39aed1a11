// Loading of desktop.toml into the effective configuration.
#pragma once

#include <string_view>

#include "core/base/error.h"
#include "core/config/config.h"

namespace brindlex::config {

// Reads the configuration file at config_path (empty: ~/.brindlex/desktop.toml,
// where a missing file means the defaults), decodes it over the defaults,
// resolves log.dir against the file's directory and validates the result.
// Keys the file holds beyond the known ones are listed, never refused. Reads
// HOME and the file system; no state of its own.
Result<Config> LoadConfig(std::string_view config_path);

}  // namespace brindlex::config
