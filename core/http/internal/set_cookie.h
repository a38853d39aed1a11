// The refresh credential's cookie in an authentication response: reading the
// Set-Cookie lines, choosing the credential's cookie, and deciding whether it
// asks for deletion or may be stored.
//
// Lines are read with the common rules of Go's net/http: the line is split at
// ";", the first part must be name=value with a token name and a value of
// printable ASCII other than '"', ';' and '\' (surrounding double quotes are
// dropped); a line that fails this is skipped. Attribute names are matched
// without regard to case; an attribute whose value is not printable ASCII is
// ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/url.h"

namespace brindlex::http::internal {

// An instant as seconds and nanoseconds since the Unix epoch; wide enough for
// every date a cookie can name.
struct CookieTime {
  int64_t seconds = 0;
  int32_t nanos = 0;
  friend auto operator<=>(const CookieTime&, const CookieTime&) = default;
};

struct SetCookie {
  std::string name;
  std::string value;
  bool secure = false;
  std::string domain;  // as written, "" when absent
  std::string path;    // as written, "" when absent
  // 0 without a valid Max-Age; -1 for Max-Age zero or negative; else seconds.
  int64_t max_age = 0;
  // The last Expires attribute, when it parsed as a date.
  std::optional<CookieTime> expires;
};

// One Set-Cookie value, or nothing when it does not parse as a cookie.
std::optional<SetCookie> ParseSetCookie(std::string_view line);

// An Expires value in either form "Mon, 02 Jan 2006 15:04:05 GMT" or
// "Mon, 02-Jan-2006 15:04:05 GMT"; the zone's name is taken as UTC.
std::optional<CookieTime> ParseCookieDate(std::string_view text);

// The credential's cookie among the response's Set-Cookie values (in order):
// the first named "brindlex_refresh", else the first named
// "rizev_remote_refresh", else nothing.
std::optional<SetCookie> RefreshCookie(const std::vector<std::string>& set_cookies);

// Whether the cookie asks to forget the credential: an empty value, Max-Age
// zero or negative, or an Expires not later than now.
bool AsksForDeletion(const SetCookie& cookie, std::chrono::system_clock::time_point now);

// Whether the cookie may be stored: Secure; a Domain that is absent or names
// the request's host or a domain above it; a Path that is "/api/v1/auth" or a
// non-empty text prefix of origin_path; and a value of RFC 6265 cookie octets
// only (no white space, '"', ',', ';', '\' or control characters), so that a
// stored value can never break out of the Cookie header it is sent in.
bool ValidCookie(const SetCookie& cookie, const url::URL& request_url, std::string_view origin_path);

}  // namespace brindlex::http::internal
