// The effective Desktop configuration: the settings of desktop.toml over the
// defaults, with paths resolved, plus the routing facts added at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace brindlex::config {

struct CloudConfig {
  // The only field read from the file: "", "auto" or an HTTPS origin. After
  // automatic routing it holds the selector's active origin.
  std::string base_url;
  // Set at start-up, never from the file.
  bool auto_routing = false;
  std::string realm;
  std::vector<std::string> seed_origins;
};

struct LogConfig {
  std::string format;
  std::string level;
  std::string output;
  std::string dir;  // absolute once loaded
  int64_t retention_hours = 0;
  std::string rotation_interval;  // a duration text, kept as written
  int64_t max_file_bytes = 0;
  int64_t max_total_bytes = 0;

  // The first rule of the log table that this breaks, or success. Exact,
  // case-sensitive comparisons, no trimming.
  Error validate() const;
};

struct UpdateConfig {
  bool early_access = false;
  std::string feed_override;
};

struct WindowConfig {
  bool use_system_title_bar = false;
};

struct DiagnosticsConfig {
  bool interaction_flight_recorder = false;
};

// A default-made Config has every field empty; LoadConfig gives the defaults.
struct Config {
  CloudConfig cloud;
  LogConfig log;
  UpdateConfig update;
  WindowConfig window;
  DiagnosticsConfig diagnostics;
  std::string source;  // "defaults" or "file"
  std::string path;    // the configuration file's absolute path; never written out
  std::vector<std::string> unknown_keys;  // dotted paths, in file order

  // The first rule this breaks (cloud origin, feed override, log table), or
  // success.
  Error Validate() const;
  // Whether cloud.base_url, trimmed, is empty or "auto" in any letter case.
  bool AutoCloudRouting() const;
  // Whether the configuration belongs to the production realm: automatic
  // routing, or a base URL that is a trusted production control origin.
  bool IsProdRealm() const;
};

// Writes the configuration as one JSON object: cloud, log, update, window,
// diagnostics, source and unknown_keys, each table's keys in field order;
// auto_routing, realm, seed_origins, feed_override and unknown_keys are left
// out when empty.
void WriteConfigJson(json::Writer& w, const Config& config);

}  // namespace brindlex::config
