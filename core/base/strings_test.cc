/*
 * Checks the text helpers, mostly with tables of input and expected output whose case name is
 * printed on a mismatch. Non-ASCII characters are written as byte escapes, so that valid and
 * broken UTF-8 can stand side by side. The digest tests compare results with each other and fix no
 * particular value.
 */
#include "core/base/strings.h"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(StringsTest, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The last case lies at the edge of the accepted range: U+200B comes directly after U+200A, the
  // last of the spaces from U+2000 on.
  const Case cases[] = {
      {"empty", "", ""},
      {"only spaces", " \t\r\n", ""},
      {"ascii", "  AUTO ", "AUTO"},
      {"no-break space and ideographic space", "\xC2\xA0x y\xE3\x80\x80", "x y"},
      {"next line and line separator", "\xC2\x85z\xE2\x80\xA8", "z"},
      {"inner space kept", "a  b", "a  b"},
      {"invalid byte is not space", "\xFF ", "\xFF"},
      {"zero width space is not white space", "\xE2\x80\x8Bq", "\xE2\x80\x8Bq"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.text), c.want) << c.name;
  }
}

// Process output and receipts are trimmed of ASCII white space only: a
// no-break space or a line separator at the end is part of the text.
TEST(StringsTest, TrimAsciiSpaceRemovesOnlyAsciiWhiteSpace) {
  EXPECT_EQ(TrimAsciiSpace(""), "");
  EXPECT_EQ(TrimAsciiSpace(" \t\n\v\f\r"), "");
  EXPECT_EQ(TrimAsciiSpace("\r\n exit status 1 \n"), "exit status 1");
  EXPECT_EQ(TrimAsciiSpace("a  b"), "a  b");
  EXPECT_EQ(TrimAsciiSpace("\xC2\xA0x\xE2\x80\xA8"), "\xC2\xA0x\xE2\x80\xA8");
}

TEST(StringsTest, AsciiLowerLeavesOtherBytes) {
  // C3 89 is a capital E with acute accent; it stays a capital because only A to Z are changed.
  EXPECT_EQ(AsciiLower("HTTPS://Ex\xC3\x89"), "https://ex\xC3\x89");
}

TEST(StringsTest, GoQuoteEscapesWhatCouldForgeALine) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "status", "\"status\""},
      {"quote and backslash", "a\"b\\", "\"a\\\"b\\\\\""},
      {"line feed and bell", "a\nb\a", "\"a\\nb\\a\""},
      {"other control and DEL", std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"invalid byte", "\xff", "\"\\xff\""},
      {"line separator", "\xE2\x80\xA8", "\"\\u2028\""},
      {"printable non-ASCII kept", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GoQuote(c.text), c.want) << c.name;
  }
}

TEST(LengthPrefixedDigestTest, PartBoundariesAndChainingCount) {
  const uint64_t split_late = LengthPrefixedDigest({"ab", "c"});
  EXPECT_NE(split_late, LengthPrefixedDigest({"a", "bc"}));
  // An empty list leaves the starting value as it is, while one empty part still mixes in its
  // length and colon, "0:".
  EXPECT_NE(LengthPrefixedDigest({}), LengthPrefixedDigest({""}));
  // Chained calls give the digest of all the parts in one list.
  EXPECT_EQ(LengthPrefixedDigest({"c"}, LengthPrefixedDigest({"ab"})), split_late);
}

}  // namespace
}  // namespace brindlex
