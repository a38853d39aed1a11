#include "core/logging/internal/same_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlex::logging::internal {
namespace {

// The comparison loads overlapping words at both ends: a difference at any
// position of any length is seen, and equal runs compare equal.
TEST(SameBytesTest, EveryPositionOfEveryLength) {
  for (size_t length = 0; length <= 40; ++length) {
    const std::string a(length, 'k');
    std::string b = a;
    ASSERT_TRUE(SameBytes(a.data(), b.data(), length)) << length;
    for (size_t pos = 0; pos < length; ++pos) {
      b[pos] = 'K';
      ASSERT_FALSE(SameBytes(a.data(), b.data(), length)) << length << " " << pos;
      b[pos] = 'k';
    }
  }
  EXPECT_TRUE(SameText("level", "level"));
  EXPECT_FALSE(SameText("level", "levels"));
  EXPECT_FALSE(SameText("", "l"));
}

}  // namespace
}  // namespace brindlex::logging::internal
