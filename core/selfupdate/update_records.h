// The self-update records that cross the bridge: a build's identity and the
// update policy the shell sends.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.h"
#include "core/base/json.h"

namespace brindlex::selfupdate {

struct Build {
  std::string tag;
  std::string commit;
  std::string build_time;

  friend bool operator==(const Build&, const Build&) = default;
};

// The shell sends only feed, team, arch and test_root; the core completes
// the rest from its configuration.
struct Policy {
  std::string feed;
  std::string fallback_feed;
  std::string cloud_base_url;
  std::string locale;
  bool early_access = false;
  std::string bucket_dir;
  int64_t bucket = 0;
  std::string team;
  std::string arch;
  std::string test_root;
};

Error DecodeJson(const json::Value& v, Build& out);
Error DecodeJson(const json::Value& v, Policy& out);

void WriteJson(json::Writer& w, const Build& build);

}  // namespace brindlex::selfupdate
