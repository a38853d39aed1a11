/*
 * Gathers a time zone and a locale from the environment and the local-time link, and judges
 * whether either points at mainland China. Gathering and judging are separate: SystemWeakHint
 * fills a WeakHint, and PreferCNWeakHint works only on the strings it is given.
 */
#include "core/cloudroute/region_hint.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include "core/cloudroute/internal/region_hint.h"
#include "core/base/strings.h"

namespace brindlex::cloudroute {
namespace {


// Unset and blank variables both come back empty, so callers treat them alike. The view points
// into the environment and must be copied before the variable changes.
std::string_view Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? TrimSpace(value) : std::string_view();
}

// The zone name after the first "zoneinfo/" in the link's target, as in
// /etc/localtime -> /usr/share/zoneinfo/Asia/Shanghai.
std::string ZoneFromLink(const char* link) {
  std::array<char, 4096> buf;
  ssize_t n = readlink(link, buf.data(), buf.size());
  // readlink adds no terminator and cuts long targets silently, so a full buffer may hold a
  // partial path and is refused.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  std::string_view target(buf.data(), static_cast<size_t>(n));
  constexpr std::string_view kMarker = "zoneinfo/";
  size_t at = target.find(kMarker);
  if (at == std::string_view::npos) return {};
  return std::string(TrimSpace(target.substr(at + kMarker.size())));
}

}  // namespace

bool PreferCNWeakHint(std::string_view timezone, std::string_view locale) {
  std::string zone = AsciiLower(TrimSpace(timezone));
  for (std::string_view mainland :
       {"prc", "asia/shanghai", "asia/chongqing", "asia/harbin", "asia/urumqi"}) {
    if (zone == mainland) return true;
  }
  std::string loc = AsciiLower(TrimSpace(locale));
  // "zh-Hans-CN.UTF-8" becomes "zh_hans_cn.utf-8", and the prefix test then ignores the encoding.
  for (char& c : loc) {
    if (c == '-') c = '_';
  }
  return loc.starts_with("zh_cn") || loc.starts_with("zh_hans_cn");
}

namespace internal {

WeakHint SystemWeakHintWithLink(const char* localtime_link) {
  WeakHint hint;
  // Without TZ the process's zone is whatever the local-time link names.
  hint.timezone = std::string(Env("TZ"));
  if (hint.timezone.empty()) hint.timezone = ZoneFromLink(localtime_link);
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string_view value = Env(name);
    if (!value.empty()) {
      hint.locale = std::string(value);
      break;
    }
  }
  return hint;
}

}  // namespace internal

WeakHint SystemWeakHint() { return internal::SystemWeakHintWithLink("/etc/localtime"); }

}  // namespace brindlex::cloudroute
