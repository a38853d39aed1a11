/*
 * Table-driven tests follow Set-Cookie text through parsing, the choice of the credential's
 * cookie, and the two verdicts on it: forget it, or store it. The deletion and storing tests build
 * their cookies with ParseSetCookie, so a parser change can fail them too. Where a parsed cookie
 * is dereferenced inside a loop, ASSERT_TRUE comes first, because reading an empty optional is
 * undefined. The tests share no state, and the only clock reading is a constant, so results don't
 * depend on when they run.
 */
#include "core/http/internal/set_cookie.h"

#include <gtest/gtest.h>

#include <chrono>

namespace brindlex::http::internal {
namespace {

TEST(ParseSetCookieTest, LinesThatAreNotCookiesAreSkipped) {
  // A hex escape in C++ takes in as many hex digits as follow, so the control character is
  // followed by z; a letter such as b would become part of the escape.
  const char* lines[] = {
      "",
      "   ",
      "no-equals; Secure",
      "=value",
      "bad name=value",
      "n=a\"b",      // a quote inside the value
      "n=a\\b",      // a backslash
      "n=a\x01z",    // a control character
      "n=a\tb",      // a tab
      "n=caf\xc3\xa9",  // not ASCII
  };
  for (const char* line : lines) EXPECT_FALSE(ParseSetCookie(line).has_value()) << line;
}

TEST(ParseSetCookieTest, NameValueAndAttributes) {
  struct Case {
    const char* name;
    const char* line;
    // Filled by position: name, value, secure, domain, path, max_age, expires. Domain and path are
    // both strings, so swapping them in SetCookie would still compile and silently change what the
    // cases mean.
    SetCookie want;
  };
  // In the first case the blank before the semicolon goes, but the one after the equals sign
  // stays, giving " v". Double quotes are dropped around the cookie's value only: Path="/" leaves
  // path empty rather than "/".
  const Case cases[] = {
      {"the name is trimmed, the value is not", "  n = v ; Secure", {"n", " v", true, "", "", 0, {}}},
      {"surrounding quotes are dropped", "n=\"v\"", {"n", "v", false, "", "", 0, {}}},
      {"space and comma parse in a value", "n=a b,c", {"n", "a b,c", false, "", "", 0, {}}},
      {"attribute names in any case", "n=v; SECURE; DoMaIn=.Example.COM; PATH=/api", {"n", "v", true, ".Example.COM", "/api", 0, {}}},
      {"Secure with a value still counts", "n=v; Secure=no", {"n", "v", true, "", "", 0, {}}},
      {"a spaced attribute name is unknown", "n=v; Max-Age =0; Path =/", {"n", "v", false, "", "", 0, {}}},
      {"the last Domain wins", "n=v; Domain=a.test; Domain=b.test", {"n", "v", false, "b.test", "", 0, {}}},
      {"an attribute value with a quote is ignored", "n=v; Path=\"/\"", {"n", "v", false, "", "", 0, {}}},
      {"value with equals signs", "n=a=b==", {"n", "a=b==", false, "", "", 0, {}}},
  };
  for (const Case& c : cases) {
    std::optional<SetCookie> got = ParseSetCookie(c.line);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->name, c.want.name) << c.name;
    EXPECT_EQ(got->value, c.want.value) << c.name;
    EXPECT_EQ(got->secure, c.want.secure) << c.name;
    EXPECT_EQ(got->domain, c.want.domain) << c.name;
    EXPECT_EQ(got->path, c.want.path) << c.name;
    EXPECT_EQ(got->max_age, c.want.max_age) << c.name;
  }
}

TEST(ParseSetCookieTest, MaxAge) {
  struct Case {
    const char* attribute;
    int64_t want;
  };
  // An expected 0 means the attribute was refused, as if absent, while a real zero gives -1. Hence
  // 00 gives -1, but 05, a positive number with a leading zero, gives 0. The twenty-digit number
  // exceeds int64_t and is refused, not clamped.
  const Case cases[] = {
      {"Max-Age=0", -1},    {"Max-Age=-5", -1},  {"Max-Age=00", -1},  {"Max-Age=3600", 3600},
      {"Max-Age=+5", 5},    {"Max-Age=05", 0},   {"Max-Age=abc", 0},  {"Max-Age=", 0},
      {"max-age=-0", -1},   {"Max-Age=99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    std::optional<SetCookie> got = ParseSetCookie(std::string("n=v; ") + c.attribute);
    ASSERT_TRUE(got.has_value()) << c.attribute;
    EXPECT_EQ(got->max_age, c.want) << c.attribute;
  }
  // An invalid Max-Age leaves an earlier valid one in place.
  EXPECT_EQ(ParseSetCookie("n=v; Max-Age=0; Max-Age=x")->max_age, -1);
}

TEST(ParseCookieDateTest, TheTwoFormsAndTheirLimits) {
  // Leap day 2024 is day 19782: 54 years of 365 days plus 13 leap days make 19723 up to 1 January
  // 2024, then 31 for January and 28 for February.
  constexpr int64_t kDay = 86400;
  struct Case {
    const char* text;
    // Optional because 0 is a genuine result, the epoch itself, and must stay distinct from a
    // refused text.
    std::optional<int64_t> seconds;
  };
  const Case cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 06-Nov-1994 08:49:37 GMT", 784111777},
      {"sun, 06 nov 1994 08:49:37 UTC", 784111777},
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},  // the weekday is not checked against the date
      {"Thu, 01 Jan 1970 1:00:00 GMT", 3600},
      {"Thu, 01  Jan 1970 00:00:00 GMT", 0},  // runs of spaces
      {"Thu, 01 Jan 1970 00:00:00 CEST", 0},  // zone names count as UTC
      {"Thu, 01 Jan 1970 00:00:00 GMT+2", 0},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 19782 * kDay},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Thu, 1 Jan 1970 00:00:00 GMT", std::nullopt},  // the day takes two digits
      {"Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Thu, 01 Jan 1970 24:00:00 GMT", std::nullopt},
      {"Thu, 01 Jan 1970 00:00:00", std::nullopt},
      {"Thu, 01 Jan 1970 00:00:00 GMT trailing", std::nullopt},
      {"Thu, 01 Jan 1970 00:00:00 gmt", std::nullopt},
      {"1970-01-01T00:00:00Z", std::nullopt},
      {"Thu, 01-Jan 1970 00:00:00 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<CookieTime> got = ParseCookieDate(c.text);
    EXPECT_EQ(got.has_value(), c.seconds.has_value()) << c.text;
    // The expectation above doesn't stop the test on a mismatch, so both sides are checked before
    // they are dereferenced.
    if (got && c.seconds) {
      EXPECT_EQ(got->seconds, *c.seconds) << c.text;
    }
  }
}

TEST(RefreshCookieTest, ChoosesByNameInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // The expected cookie's value; the lines within a case carry different values, so it shows
    // which one was chosen.
    std::optional<std::string> want;
  };
  // The first case puts the older name first and it still loses: the name's rank outweighs
  // position, which only decides between cookies of the same name.
  const Case cases[] = {
      {"current name over the older one", {"rizev_remote_refresh=old", "brindlex_refresh=new"}, "new"},
      {"the older name alone", {"other=x", "rizev_remote_refresh=old"}, "old"},
      {"the first of a name", {"brindlex_refresh=one", "brindlex_refresh=two"}, "one"},
      {"an unparsable line is passed over", {"brindlex_refresh=a\"b", "brindlex_refresh=ok"}, "ok"},
      {"names are matched exactly", {"Brindlex_Refresh=x", "brindlex_refresh_x=y"}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<SetCookie> got = RefreshCookie(c.lines);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got && c.want) {
      EXPECT_EQ(got->value, *c.want) << c.name;
    }
  }
}

TEST(AsksForDeletionTest, EmptyValueMaxAgeOrPastExpires) {
  // This is 14 Nov 2023 22:13:20 UTC, so the Expires cases ending in :20 and :21 fall exactly on
  // the limit and one second past it.
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  struct Case {
    const char* line;
    bool want;
  };
  // In the last case an unreadable Expires discards the earlier past date, so nothing asks for
  // deletion. Max-Age behaves differently: there an earlier valid value survives an invalid one.
  const Case cases[] = {
      {"n=v", false},
      {"n=", true},
      {"n=\"\"", true},
      {"n=v; Max-Age=0", true},
      {"n=v; Max-Age=-1", true},
      {"n=v; Max-Age=60", false},
      {"n=v; Expires=Tue, 14 Nov 2023 22:13:20 GMT", true},  // exactly now
      {"n=v; Expires=Tue, 14 Nov 2023 22:13:21 GMT", false},
      {"n=v; Expires=Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"n=v; Expires=yesterday", false},
      {"n=v; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Expires=never", false},
  };
  for (const Case& c : cases) {
    std::optional<SetCookie> cookie = ParseSetCookie(c.line);
    ASSERT_TRUE(cookie.has_value()) << c.line;
    EXPECT_EQ(AsksForDeletion(*cookie, now), c.want) << c.line;
  }
}

TEST(ValidCookieTest, SecureDomainPathAndValue) {
  // The upper-case letters and the port are deliberate inputs: Domain=api.example.test must match
  // regardless of case and with the port left out.
  const url::URL request = url::Parse("https://API.Example.test:8443/api/v1/auth/login").value();
  struct Case {
    const char* line;
    bool want;
  };
  // Domains match at label boundaries: ample.test ends the host's text but starts inside a label,
  // so it fails. One leading dot is accepted, two are not.
  const Case cases[] = {
      {"n=v; Secure; Path=/", true},
      {"n=v; Path=/", false},
      {"n=v; Secure", false},  // no Path
      {"n=v; Secure; Path=/api/v1/auth", true},
      {"n=v; Secure; Path=/api/v1", true},
      {"n=v; Secure; Path=/api", true},
      {"n=v; Secure; Path=/ap", true},  // a text prefix, as the rule is written
      {"n=v; Secure; Path=/api/v1/auth/refresh", false},
      {"n=v; Secure; Path=/api/v1/", false},
      {"n=v; Secure; Path=/; Domain=api.example.test", true},
      {"n=v; Secure; Path=/; Domain=.EXAMPLE.test", true},
      {"n=v; Secure; Path=/; Domain=example.test", true},
      {"n=v; Secure; Path=/; Domain=ample.test", false},
      {"n=v; Secure; Path=/; Domain=other.test", false},
      {"n=v; Secure; Path=/; Domain=sub.api.example.test", false},
      {"n=v; Secure; Path=/; Domain=..example.test", false},
      // Values that parse but could not travel in a Cookie header as they are.
      {"n=a b; Secure; Path=/", false},
      {"n=a,b; Secure; Path=/", false},
      {"n=\"a b\"; Secure; Path=/", false},
      {"n=\"abc\"; Secure; Path=/", true},
      {"n=a!#$%&'()*+-./:<=>?@[]^_`{|}~; Secure; Path=/", true},
  };
  for (const Case& c : cases) {
    std::optional<SetCookie> cookie = ParseSetCookie(c.line);
    ASSERT_TRUE(cookie.has_value()) << c.line;
    // With this origin path, /api/v1/auth is no prefix and passes only as the fixed path, while
    // /api/v1/ fails because its final slash makes it longer than the origin path.
    EXPECT_EQ(ValidCookie(*cookie, request, "/api/v1"), c.want) << c.line;
  }
}

}  // namespace
}  // namespace brindlex::http::internal
