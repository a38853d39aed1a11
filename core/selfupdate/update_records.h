// The self-update records that cross the bridge: a build's identity, the
// update policy the shell sends, the available package and the status the
// update manager publishes, and the answer of the command-line update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The available update as the feed describes it; only what the page is
// shown of it is kept here.
struct Package {
  Build build;
  std::string reminder_level;         // "required", "important" or anything else
  std::string min_supported_version;  // a version triplet, or empty
  std::string release_notes;          // as the feed wrote them

  // "required" when the running tag is below min_supported_version; else
  // reminder_level trimmed and in lower case when it is "required" or
  // "important"; else "normal".
  std::string EffectiveReminderLevel(const Build& current) const;
  // The notes for display: trimmed, tab, line feed and carriage return as
  // spaces, other control characters dropped, at most 280 characters, trimmed
  // again.
  std::string SanitizedReleaseNotes() const;
};

// What the update manager publishes; never changed once published.
struct Status {
  uint64_t revision = 0;
  std::string phase;  // "idle", "current", "available", "downloading", "ready", "restarting", "failed"
  Build current;
  std::optional<Package> available;
  std::string error_summary;  // already redacted
};

// The answer of the command-line update of an idle installation.
struct ApplyIfIdleResult {
  std::string status;  // "busy_running", "busy_updating", "current", "updated"; empty on failure
  Build current;
  std::optional<Build> target;  // left out when absent
};

// A version "1.2.3", with or without a leading "v" and surrounding white
// space; each number a non-empty run of digits that fits 64 bits.
struct SemverTriplet {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
};
std::optional<SemverTriplet> parseSemverTriplet(std::string_view text);
// Whether a is a lower triplet than b; false when either is no triplet.
bool isSemverBelow(std::string_view a, std::string_view b);

Error DecodeJson(const json::Value& v, Build& out);
Error DecodeJson(const json::Value& v, Policy& out);

void WriteJson(json::Writer& w, const Build& build);
void WriteJson(json::Writer& w, const ApplyIfIdleResult& result);

}  // namespace brindlex::selfupdate
