/*
 * Runs the header rules over literal lists: how names are canonicalized, what becomes of the
 * caller's pairs on the way out, and what is taken from a response's lines. The outgoing rules
 * share one table, where a non-empty error text switches a row to the failure branch. The pair
 * limit needs a generated list, and the response side reads the same lines through three
 * functions, so both stand apart.
 */
#include "core/http/internal/headers.h"

#include <gtest/gtest.h>

namespace brindlex::http::internal {
namespace {

TEST(CanonicalHeaderKeyTest, Table) {
  // Only the character right after a dash is raised, so in x-1a the digit takes that place and the
  // a stays small.
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"}, {"X-TRACE-ID", "X-Trace-Id"}, {"etag", "Etag"},
      {"x-1a", "X-1a"},                 {"bad name", "bad name"},     {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(OutgoingHeadersTest, Table) {
  struct Case {
    std::string name;
    HeaderList caller;
    std::string content_type;
    HeaderList want;
    // Exact failure text, or empty when the call must succeed; want is compared only in that
    // second case.
    std::string error;
  };
  const std::string kCookieOrHost = "native caller must not supply Cookie or Host headers";
  // x-b and X-B fold into one name with 1 before 2, and Accept sorts ahead although x-b came
  // first. Failure texts quote the canonical name, so x-a is reported as X-A. The NUL row gives
  // the length 4 because a string built from the bare literal would stop after the 1.
  const Case cases[] = {
      {"canonical names in ascending order, values of a name in order",
       {{"x-b", "1"}, {"accept", "a/b"}, {"X-B", "2"}},
       "",
       {{"Accept", "a/b"}, {"X-B", "1"}, {"X-B", "2"}},
       ""},
      {"body content type replaces every caller value",
       {{"content-type", "a/x"}, {"Content-Type", "a/y"}},
       "text/plain",
       {{"Content-Type", "text/plain"}},
       ""},
      {"caller content type kept without a body type", {{"content-type", "a/x"}}, "", {{"Content-Type", "a/x"}}, ""},
      {"framing fields left to the transport",
       {{"Content-Length", "9"}, {"transfer-encoding", "chunked"}, {"Trailer", "X"}},
       "",
       {},
       ""},
      {"empty value kept", {{"X-Empty", ""}}, "", {{"X-Empty", ""}}, ""},
      {"cookie in lower case", {{"x-a", "1"}, {"cookie", "a=b"}}, "", {}, kCookieOrHost},
      {"host in capitals", {{"HOST", "evil.test"}}, "", {}, kCookieOrHost},
      {"name with a space", {{"X Bad", "1"}}, "", {}, "create native Cloud request: invalid header field name"},
      {"name with a colon", {{"X-A:", "1"}}, "", {}, "create native Cloud request: invalid header field name"},
      {"empty name", {{"", "1"}}, "", {}, "create native Cloud request: invalid header field name"},
      {"value with CR LF", {{"X-A", "1\r\nX-Injected: 2"}}, "", {},
       "create native Cloud request: invalid header field value for \"X-A\""},
      {"value with NUL", {{"x-a", std::string("1\0 2", 4)}}, "", {},
       "create native Cloud request: invalid header field value for \"X-A\""},
      {"body content type with a line break", {}, "text/plain\nX: y", {},
       "create native Cloud request: invalid header field value for \"Content-Type\""},
  };
  for (const Case& c : cases) {
    Result<HeaderList> got = OutgoingHeaders(c.caller, c.content_type);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(OutgoingHeadersTest, BoundsTheNumberOfPairs) {
  // One repeated name shows that pairs are counted, not distinct names, and that none of the 1024
  // equal pairs is merged away.
  HeaderList caller(kMaxCallerHeaders, {"X-A", "1"});
  Result<HeaderList> at_limit = OutgoingHeaders(caller, "");
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().text();
  EXPECT_EQ(at_limit->size(), kMaxCallerHeaders);
  caller.emplace_back("X-A", "1");
  Result<HeaderList> over = OutgoingHeaders(caller, "");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "create native Cloud request: too many header fields");
}

TEST(PageHeadersTest, DropsSetCookieAndKeepsValueOrder) {
  // Set-Cookie comes in three spellings, so dropping and collecting it must both ignore case. The
  // two X-Multi lines have a cookie between them and still end up together, one before two.
  const HeaderList lines = {
      {"content-type", "text/plain"}, {"Set-Cookie", "a=1"}, {"x-multi", "one"}, {"SET-COOKIE", "b=2"},
      {"X-Multi", "two"},             {"set-cookie", "c=3"}, {"Transfer-Encoding", "chunked"},
  };
  const HeaderList want = {{"Content-Type", "text/plain"}, {"X-Multi", "one"}, {"X-Multi", "two"}};
  EXPECT_EQ(PageHeaders(lines), want);
  EXPECT_EQ(SetCookieValues(lines), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  EXPECT_EQ(FirstValue(lines, "X-MULTI"), "one");
  EXPECT_EQ(FirstValue(lines, "Location"), "");
}

}  // namespace
}  // namespace brindlex::http::internal
