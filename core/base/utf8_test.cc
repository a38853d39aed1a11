#include "core/base/utf8.h"

#include <gtest/gtest.h>

namespace brindlex::utf8 {
namespace {

TEST(Utf8Test, InvalidBytesCountAndReplaceOneEach) {
  struct Case {
    const char* name;
    std::string text;
    size_t runes;
    std::string sanitized;
  };
  const Case cases[] = {
      {"ascii", "abc", 3, "abc"},
      {"two-byte", "caf\xC3\xA9", 4, "caf\xC3\xA9"},
      {"four-byte", "\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80" "b", 3, "a\xEF\xBF\xBD" "b"},
      {"truncated three-byte", "\xE2\x82", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", 3, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 4,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountRunes(c.text), c.runes) << c.name;
    EXPECT_EQ(Sanitize(c.text), c.sanitized) << c.name;
    EXPECT_EQ(Valid(c.text), c.text == c.sanitized) << c.name;
  }
}

TEST(Utf8Test, AppendEncodesAndReplacesSurrogates) {
  std::string out;
  Append(out, U'é');
  Append(out, 0x1F600);
  Append(out, 0xD800);
  EXPECT_EQ(out, "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

}  // namespace
}  // namespace brindlex::utf8
