/*
 * Builds the policy text from two fixed strings and the architecture chosen at compile time, and
 * finds the bundle directory by climbing from the running executable's path. Nothing is cached:
 * each call builds its text, or reads the link, anew.
 */
#include "shell/update_policy.h"

#include <filesystem>
#include <system_error>

#include "core/base/json.h"

namespace brindlex::shell {

namespace {

constexpr std::string_view kUpdateFeed = "https://download.brindlex.com/desktop/{arch}/latest.json";
constexpr std::string_view kUpdateTeam = "ZQ3RW8XM5P";

}  // namespace

FeedAndTeam update_feed_and_team() { return {kUpdateFeed, kUpdateTeam}; }

std::string feed_for_arch(std::string_view feed) {
  constexpr std::string_view kPlaceholder = "{arch}";
  std::string out;
  size_t from = 0;
  // The search runs over feed and resumes behind the last match, so replaced text is never scanned
  // again.
  for (size_t at = feed.find(kPlaceholder); at != std::string_view::npos; at = feed.find(kPlaceholder, from)) {
    out.append(feed.substr(from, at - from)).append(kUpdateArch);
    from = at + kPlaceholder.size();
  }
  out.append(feed.substr(from));
  return out;
}

std::string update_policy_json() {
  const FeedAndTeam stored = update_feed_and_team();
  json::Writer w;
  w.BeginObject()
      .Key("arch")
      .String(kUpdateArch)
      .Key("feed")
      .String(feed_for_arch(stored.feed))
      .Key("team")
      .String(stored.team)
      .Key("test_root")
      .String("")
      .EndObject();
  return w.Take();
}

Result<std::string> bundle_path_of(std::string_view executable_path) {
  std::filesystem::path path(executable_path);
  for (int level = 0; level < 3; ++level) {
    // The parent of "/" is "/" itself, so the second test is what stops the climb at the root; a
    // bare relative name has no parent and stops at the first.
    if (!path.has_parent_path() || path.parent_path() == path) {
      return Fail(NewError("Desktop executable has no App parent"));
    }
    path = path.parent_path();
  }
  return path.string();
}

Result<std::string> app_bundle_path() {
  std::error_code ec;
  // With ec passed, a failed read is reported through it instead of thrown.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(NewError(ec.message()));
  return bundle_path_of(exe.string());
}

}  // namespace brindlex::shell
