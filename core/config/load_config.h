// Loading of desktop.toml into the effective configuration.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/base/error.h"
#include "core/config/config.h"

namespace brindlex::config {

// Real configuration files are a few kilobytes; a larger one is refused
// before it is decoded.
inline constexpr size_t kMaxConfigFileBytes = 256 * 1024;

// Reads the configuration file at config_path (empty: ~/.brindlex/desktop.toml,
// where a missing file means the defaults), decodes it over the defaults,
// resolves log.dir against the file's directory and validates the result.
// Keys the file holds beyond the known ones are listed, never refused. Reads
// HOME and the file system; no state of its own. A file larger than
// kMaxConfigFileBytes fails with "read Desktop configuration: file is larger
// than 262144 bytes", a key or nesting beyond the decoder's bounds with
// "decode Desktop configuration: toml: ...".
Result<Config> LoadConfig(std::string_view config_path);

}  // namespace brindlex::config
