// A configuration that passes Validate, for the HTTP channel's tests.
#pragma once

#include <string>

#include "core/config/config.h"

namespace brindlex::http::internal {

inline config::Config MakeTestConfig(std::string base_url) {
  config::Config c;
  c.cloud.base_url = std::move(base_url);
  c.log.format = "json";
  c.log.level = "info";
  c.log.output = "file";
  c.log.retention_hours = 1;
  c.log.rotation_interval = "1h";
  c.log.max_file_bytes = 1;
  c.log.max_total_bytes = 1;
  return c;
}

}  // namespace brindlex::http::internal
