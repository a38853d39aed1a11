/*
 * Table-driven checks of three rules for fetching updates: which source locations are accepted,
 * how long to wait before a retry, and which errors are transient or call for another origin. Each
 * row's name is streamed into its assertions, so a failure tells which row broke. The current time
 * is passed in as a fixed value, so the date rows give the same delays whenever the test runs.
 */
#include "core/selfupdate/internal/update_source.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "core/selfupdate/update_errors.h"

namespace brindlex::selfupdate::internal {
namespace {

using std::chrono::seconds;

// The two texts belong to different checks. A wrong scheme, a missing host or a loopback name
// gives kHttps; an https location with user information, a query or a fragment gives kParts, even
// in the empty forms "@" and "?".
TEST(SourceRuleTest, AcceptsHttpsAndFixtureFormsOnlyWithATestRoot) {
  const char* kHttps = "Desktop update source requires HTTPS";
  const char* kParts = "Desktop update source must not contain credentials, queries or fragments";
  struct Case {
    const char* name;
    const char* location;
    bool fixture;
    const char* want;  // empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {"https with a host", "https://dl.example.test/desktop/latest.json", false, ""},
           {"empty user information", "https://@dl.example.test/x", false, kParts},
           {"credentials", "https://u:p@dl.example.test/x", false, kParts},
           {"a query", "https://dl.example.test/x?a=1", false, kParts},
           {"an empty query", "https://dl.example.test/x?", false, kParts},
           {"a fragment", "https://dl.example.test/x#top", false, kParts},
           {"plain http", "http://dl.example.test/x", false, kHttps},
           {"https without a host", "https:///x", false, kHttps},
           {"a file without a test root", "file:///srv/x.json", false, kHttps},
           {"loopback http without a test root", "http://127.0.0.1:8080/x", false, kHttps},
           {"a file with a test root", "file:///srv/x.json", true, ""},
           {"a file with a host", "file://host/srv/x.json", true, kHttps},
           {"loopback http with a test root", "http://127.0.0.2:8080/x", true, ""},
           {"IPv6 loopback http with a test root", "http://[::1]:8080/x", true, ""},
           {"a loopback name is no literal", "http://localhost:8080/x", true, kHttps},
           {"another address", "http://10.0.0.1/x", true, kHttps},
       }) {
    Policy policy;
    if (c.fixture) policy.test_root = "/srv";
    Result<url::URL> u = sourceURL(c.location, policy);
    // An accepted location is turned into an empty text, so one comparison covers both outcomes
    // and the exact wording of a refusal.
    EXPECT_EQ(u ? std::string() : u.error().text(), c.want) << c.name;
  }
  // "port" is not a number, so this fails in parsing, before the rules above apply. The message
  // must keep its prefix without repeating the host.
  Result<url::URL> bad = sourceURL("https://secret.test:port/x", Policy{});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("Desktop client update: parse Desktop update source: "))
      << bad.error().text();
  EXPECT_EQ(bad.error().text().find("secret.test"), std::string::npos);
}

TEST(RetryAfterTest, Delays) {
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);  // 2027-01-15 08:00:00 UTC
  struct Case {
    const char* name;
    std::optional<std::string_view> header;
    int attempt;
    Duration want;
  };
  // A readable header is obeyed up to 120 s, so the date 24 hours ahead gives 120 and not 86400.
  // Without a readable one the delay goes by the attempt: 1 s for attempt 0, 2 s for attempt 1.
  for (const Case& c : std::vector<Case>{
           {"seconds", "5", 0, seconds(5)},
           {"capped at 120 s", "500", 1, seconds(120)},
           {"zero", "0", 0, seconds(0)},
           {"missing, first retry", std::nullopt, 0, seconds(1)},
           {"missing, second retry", std::nullopt, 1, seconds(2)},
           {"unreadable", "soon", 1, seconds(2)},
           {"negative is no number", "-5", 0, seconds(1)},
           {"IMF date a minute ahead", "Fri, 15 Jan 2027 08:01:00 GMT", 0, seconds(60)},
           {"RFC 850 date a minute ahead", "Friday, 15-Jan-27 08:01:00 GMT", 0, seconds(60)},
           {"asctime date a minute ahead", "Fri Jan 15 08:01:00 2027", 0, seconds(60)},
           {"a date in the past", "Fri, 15 Jan 2027 07:00:00 GMT", 1, seconds(0)},
           {"a far date is capped", "Sat, 16 Jan 2027 08:00:00 GMT", 0, seconds(120)},
       }) {
    EXPECT_EQ(edgeRetryDelay(c.header, c.attempt, now), c.want) << c.name;
  }
}

TEST(FailureRulesTest, TransientAndFailover) {
  // Both errors have the same type and differ in text and cause: the first has none, the second
  // carries ErrCancelled.
  const Error transport = MakeError<transportFailure>("Get \"x\": Operation timed out after 30000 milliseconds", Error());
  const Error cancelled = MakeError<transportFailure>("Get \"x\": context canceled", ErrCancelled());
  auto http = [](int status) { return MakeError<sourceHTTPFailure>(status); };
  struct Case {
    const char* name;
    Error err;
    bool transient;
    bool failover;
  };
  // The two answers are independent. A 429 is not retried as a transport error yet moves to
  // another origin, while a 404 does neither. Joining matters too: a cancellation alone stops the
  // failover, but a 503 joined with one still allows it.
  for (const Case& c : std::vector<Case>{
           {"none", Error(), false, false},
           {"the HTTP client's own time-out", transport, true, true},
           {"the caller's cancellation", cancelled, false, false},
           {"the caller's deadline", Join({transport, ErrTimeout()}), false, true},
           {"end of stream", ErrEOF(), true, true},
           {"connection reset", ErrnoFailure("read", ECONNRESET), true, true},
           {"broken pipe", ErrnoFailure("write", EPIPE), true, true},
           {"a refused file", ErrnoFailure("open", EACCES), false, true},
           {"429", http(429), false, true},
           {"500", http(500), false, true},
           {"503 with a cancellation", Join({http(503), ErrCancelled()}), false, true},
           {"404", http(404), false, false},
           {"a rejected manifest", NewError("Desktop update is not newer than the installed build"), false, true},
           {"wrapped private", Private(transport, {"x"}), true, true},
       }) {
    EXPECT_EQ(isTransientTransportError(c.err), c.transient) << c.name;
    EXPECT_EQ(shouldFailoverOrigin(c.err), c.failover) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::selfupdate::internal
