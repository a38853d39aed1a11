// The update policy fixed when the shell is built (feed, signing team,
// processor architecture) and the application bundle that an update replaces.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::shell {

// The processor architecture of this build, as the update feed names it.
#if defined(__aarch64__)
inline constexpr std::string_view kUpdateArch = "arm64";
#else
inline constexpr std::string_view kUpdateArch = "x86_64";
#endif

// The two stored constants, before any "{arch}" replacement.
struct FeedAndTeam {
  std::string_view feed;
  std::string_view team;
};
FeedAndTeam update_feed_and_team();

// Every "{arch}" in feed, left to right and without overlap, replaced by
// kUpdateArch.
std::string feed_for_arch(std::string_view feed);

// The policy object {"arch","feed","team","test_root"} as compact JSON with
// its keys in order; test_root is always empty.
std::string update_policy_json();

// The bundle directory three levels above executable_path
// (X.app/Contents/MacOS/brindlex-client gives X.app); fails with
// "Desktop executable has no App parent" when a level is missing.
Result<std::string> bundle_path_of(std::string_view executable_path);

// bundle_path_of the running executable (/proc/self/exe); the system's error
// when that path cannot be read.
Result<std::string> app_bundle_path();

}  // namespace brindlex::shell
