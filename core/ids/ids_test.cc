/*
 * Checks New by its results: the shape of an identifier, that two of them differ, and the text of
 * the empty-prefix failure.
 */
#include "core/ids/ids.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlex::ids {
namespace {

bool IsBase32Lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

TEST(NewTest, LogIdentifierIsPrefixUnderscoreAndTwentySixBase32Characters) {
  Result<std::string> id = New("log");
  ASSERT_TRUE(id) << id.error().text();
  // 3 for "log", 1 for the underscore and 26 for the random part: 128 bits at 5 a character,
  // rounded up.
  ASSERT_EQ(id->size(), 30u) << *id;
  EXPECT_EQ(id->substr(0, 4), "log_");
  for (char c : id->substr(4)) EXPECT_TRUE(IsBase32Lower(c)) << *id;
}

TEST(NewTest, TwoIdentifiersDiffer) {
  Result<std::string> a = New("log");
  Result<std::string> b = New("log");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(NewTest, EmptyPrefixFails) {
  Result<std::string> id = New("");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "id prefix is required");
}

}  // namespace
}  // namespace brindlex::ids
