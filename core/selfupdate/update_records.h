// The self-update records: a build's identity, the update policy the shell
// sends, an installed bundle's identity, the feed's package with its staged
// rollout, the status the update manager publishes, and the answer of the
// command-line update. Pure values; nothing here does input or output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"

namespace brindlex::selfupdate {

struct Build {
  std::string tag;         // "---" or "vX.Y.Z"
  std::string commit;      // 7 to 40 lower-case hexadecimal digits
  std::string build_time;  // "YYYY-MM-DD hh:mm:ss[.fraction]", UTC

  friend bool operator==(const Build&, const Build&) = default;

  // "invalid Desktop update build identity", or "parse Desktop update UTC
  // build time: ..." for a time that is no real date and time of day.
  Error validate() const;
};

// The shell sends feed, team, arch and test_root; the core completes the rest
// from its configuration. test_root is never filled from the configuration.
struct Policy {
  std::string feed;
  std::string fallback_feed;
  std::string cloud_base_url;
  std::string locale;
  bool early_access = false;
  std::string bucket_dir;
  std::optional<int64_t> bucket;  // a fixed rollout bucket in place of the stored one
  std::string team;
  std::string arch;
  std::string test_root;  // fixture root; empty outside test builds
};

// An installed bundle's identity as its build record states it, with the
// digest of its executable.
struct App {
  Build build;
  std::string source_commit;  // 40 hexadecimal digits beginning with build.commit
  std::string arch;
  std::string source_state;  // "clean" or "development"
  std::string executable_sha256;
};

// The same build, source, architecture and a non-empty equal executable
// digest; source_state takes no part.
bool sameApp(const App& a, const App& b);

struct Package;

// A staged rollout inside a package.
struct Rollout {
  int64_t percent = 0;
  bool paused = false;
  std::shared_ptr<const Package> candidate;  // null when absent
};

// One entry of the feed manifest.
struct Package {
  int64_t format = 0;
  std::string product;
  std::string arch;
  std::string source_commit;
  Build build;
  std::string url;
  std::string sha256;
  int64_t size = 0;
  std::optional<Rollout> rollout;
  std::string reminder_level;         // "required", "important" or anything else
  std::string min_supported_version;  // a version triplet, or empty
  std::string release_notes;          // as the feed wrote them

  // The manifest rules against the running app and the policy's
  // architecture, the first failure deciding; ErrAlreadyInstalled() when the
  // package is the running source commit.
  Error validate(const App& running, std::string_view arch) const;
  // "required" when the running tag is below min_supported_version; else
  // reminder_level trimmed and in lower case when it is "required" or
  // "important"; else "normal".
  std::string EffectiveReminderLevel(const Build& current) const;
  // The notes for display: trimmed, tab, line feed and carriage return as
  // spaces, other control characters dropped, at most 280 characters, trimmed
  // again.
  std::string SanitizedReleaseNotes() const;
};

// Archive sizes a package may declare, in bytes.
inline constexpr int64_t kMaxPackageSize = 512LL * 1024 * 1024;

// What the update manager publishes; never changed once published.
struct Status {
  uint64_t revision = 0;
  std::string phase;  // one of the phase names below
  Build current;
  std::optional<Package> available;
  std::string error_summary;  // already redacted
};

inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseCurrent = "current";
inline constexpr std::string_view kPhaseAvailable = "available";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseRestarting = "restarting";
inline constexpr std::string_view kPhaseFailed = "failed";

// The journal "current.json" of the one install transaction in progress,
// written whole at every phase change.
struct record {
  std::string id;  // 48 lower-case hexadecimal digits
  std::string phase;
  App old_app;  // "old": the bundle installed when the transaction began
  App new_app;  // "new": the staged bundle, empty until "prepared"
  Package package;
  std::string error_summary;  // redacted; left out when empty
  bool replacement_started = false;  // left out when false
};

inline constexpr std::string_view kJournalDownloading = "downloading";
inline constexpr std::string_view kJournalPrepared = "prepared";
inline constexpr std::string_view kJournalSavingOld = "saving_old";
inline constexpr std::string_view kJournalInstalling = "installing";
inline constexpr std::string_view kJournalNewStarting = "new_starting";
inline constexpr std::string_view kJournalCommitted = "committed";
inline constexpr std::string_view kJournalRecoveryNeeded = "recovery_needed";
inline constexpr std::string_view kJournalRollingBack = "rolling_back";
inline constexpr std::string_view kJournalRecovered = "recovered";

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

// Reading and writing with the records' JSON keys; a package's and an app's
// build is written inline, members marked so in the key lists are left out
// when empty.
Error DecodeJson(const json::Value& v, Build& out);
Error DecodeJson(const json::Value& v, Policy& out);
Error DecodeJson(const json::Value& v, App& out);
Error DecodeJson(const json::Value& v, Rollout& out);
Error DecodeJson(const json::Value& v, Package& out);
Error DecodeJson(const json::Value& v, Status& out);
Error DecodeJson(const json::Value& v, record& out);

void WriteJson(json::Writer& w, const Build& build);
void WriteJson(json::Writer& w, const Policy& policy);
void WriteJson(json::Writer& w, const App& app);
void WriteJson(json::Writer& w, const Rollout& rollout);
void WriteJson(json::Writer& w, const Package& package);
void WriteJson(json::Writer& w, const Status& status);
void WriteJson(json::Writer& w, const record& journal);
void WriteJson(json::Writer& w, const ApplyIfIdleResult& result);

}  // namespace brindlex::selfupdate
