#include "core/versioninfo/versioninfo.h"

#include <gtest/gtest.h>

namespace brindlex::versioninfo {
namespace {

TEST(InfoTest, NormalizedTrimsEachFieldAndMarksEmptyOnes) {
  struct Case {
    const char* name;
    Info in;
    Info want;
  };
  const Case cases[] = {
      {"kept", {"v1.0.2", "0123abcde", "2026-12-12 18:12:46"}, {"v1.0.2", "0123abcde", "2026-12-12 18:12:46"}},
      {"trimmed", {" v1.0.2\n", "\t0123abcde ", "  2026-12-12 18:12:46"},
       {"v1.0.2", "0123abcde", "2026-12-12 18:12:46"}},
      {"empty and blank", {"", " \t\n", "\u00a0"}, {"---", "---", "---"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.in.Normalized(), c.want) << c.name;
  }
}

TEST(InfoTest, StampedValuesAreAlreadyNormal) {
  // The shell compares its own copy of the stamp unchanged, so the stamp
  // itself must need no normalising.
  EXPECT_EQ(Stamped().Normalized(), Stamped());
  EXPECT_EQ(Stamped().build_time.size(), 19u);
}

}  // namespace
}  // namespace brindlex::versioninfo
