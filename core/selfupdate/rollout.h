// Which installations see a staged update and where they ask for it: the
// rollout bucket each installation draws once and keeps, the order of the
// feeds to try, and the move of an archive location onto a feed's origin.
// Stateless and safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/selfupdate/update_records.h"

namespace brindlex::selfupdate {

inline constexpr std::string_view kBucketFileName = "rollout-bucket";

// The bucket (0 to 99) stored in directory/rollout-bucket; a missing or
// unusable file gets a fresh random draw, written with mode 0600 (the
// directory and its missing parents are made with mode 0700).
Result<int> LoadOrCreateBucket(std::string_view directory);

// Whether the mainland-China download origin goes first: by the cloud base
// URL's host when it lies under one of the two cloud domains, else by the
// locale (zh_CN or zh_Hans, any separator and letter case).
bool preferCNOrigin(std::string_view cloud_base_url, std::string_view locale);

// The first non-blank of LC_ALL, LC_MESSAGES and LANG, trimmed; else empty.
std::string currentSystemLocale();

// The feed locations to try in order: both regional origins with the feed's
// path when the feed is on one of them (the preferred one first), else the
// feed and a different fallback. Empty when no feed is set.
std::vector<std::string> OrderedFeeds(const Policy& policy);

// archive with its scheme and host (and port) replaced by the feed's.
Result<std::string> RewriteArchiveOrigin(std::string_view archive, std::string_view feed);

}  // namespace brindlex::selfupdate
