/*
 * Builds the effective configuration in layers: built-in defaults, the TOML file decoded over
 * them, then path expansion and validation. HOME is required first, since the default file and a
 * leading ~ both depend on it. The order matters: log.dir can be resolved once decoding has
 * settled it and the file's own path is known, and validation must see the finished values. A
 * failure returns at once, so a partly decoded Config is dropped with it.
 */
#include "core/config/load_config.h"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "core/base/file.h"
#include "core/config/expand_path.h"
#include "core/config/internal/toml_decode.h"

namespace brindlex::config {
namespace {

Config Defaults() {
  Config c;
  c.log.format = "json";
  c.log.level = "debug";
  c.log.output = "file";
  c.log.dir = "~/.brindlex/logs";
  c.log.retention_hours = 72;
  c.log.rotation_interval = "1h";
  c.log.max_file_bytes = 10'000'000;
  c.log.max_total_bytes = 500'000'000;
  c.source = "defaults";
  return c;
}

// The directory part of an absolute path ("/" for a file at the root).
std::string_view DirName(std::string_view path) {
  // The path needs a slash: without one rfind yields npos and the whole path comes back.
  // "/etc/app/desktop.toml" gives "/etc/app".
  size_t slash = path.rfind('/');
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

}  // namespace

Result<Config> LoadConfig(std::string_view config_path) {
  const char* home_env = std::getenv("HOME");
  if (home_env == nullptr || *home_env == '\0') {
    return Fail(Wrap("locate Desktop user directory", NewError("$HOME is not defined")));
  }
  const std::string home = home_env;

  Config config = Defaults();
  std::string wanted = config_path.empty() ? home + "/.brindlex/desktop.toml" : std::string(config_path);
  Result<std::string> path = expandPath(wanted, home, "");
  if (!path) return Fail(Wrap("resolve Desktop configuration", path.error()));
  config.path = std::move(*path);

  Result<std::string> text = ReadFileLimited(config.path, kMaxConfigFileBytes, /*follow_symlinks=*/true);
  if (!text && Is(text.error(), ErrFileTooLarge())) {
    return Fail(Wrap("read Desktop configuration",
                     WithCause(fmt::format("file is larger than {} bytes", kMaxConfigFileBytes), text.error())));
  }
  if (text) {
    if (Error err = internal::DecodeToml(*text, config)) {
      return Fail(Wrap("decode Desktop configuration", err));
    }
    // An empty file decodes without error, so it counts as "file" too, although every value is
    // still a default.
    config.source = "file";
  } else if (!config_path.empty() || !Is(text.error(), ErrNotExist())) {
    // Only the default file may be absent; a file the caller named must exist.
    return Fail(Wrap("read Desktop configuration", text.error()));
  }

  // A relative log directory lies next to the configuration file.
  Result<std::string> dir = expandPath(config.log.dir, home, DirName(config.path));
  if (!dir) return Fail(Wrap("resolve log.dir", dir.error()));
  config.log.dir = std::move(*dir);

  if (Error err = config.Validate()) return Fail(err);
  return config;
}

}  // namespace brindlex::config
