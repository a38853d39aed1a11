// The weak region hint: whether the machine's time zone or locale points at
// mainland China. It only breaks the tie between seed origins when no
// directory cache names an active origin.
#pragma once

#include <string>
#include <string_view>

namespace brindlex::cloudroute {

struct WeakHint {
  std::string timezone;  // a zone name such as "Asia/Shanghai", or empty
  std::string locale;    // such as "zh_CN.UTF-8", or empty
};

// True for the mainland time zones (PRC, Asia/Shanghai, Chongqing, Harbin,
// Urumqi, letter case ignored), else for a locale that begins with zh_CN or
// zh_Hans_CN ("-" and "_" alike, letter case ignored).
bool PreferCNWeakHint(std::string_view timezone, std::string_view locale);

// The machine's hint: TZ, else the zone that /etc/localtime links to; the
// locale from the first non-empty of LC_ALL, LC_MESSAGES and LANG. Reads the
// environment and the file system on each call.
WeakHint SystemWeakHint();

}  // namespace brindlex::cloudroute
