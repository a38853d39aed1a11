#include "core/redaction/internal/must_compile.h"

#include <gtest/gtest.h>

namespace brindlex::redaction::internal {
namespace {

TEST(MustCompileTest, PatternThatDoesNotCompileEndsTheProcess) {
  EXPECT_EXIT(MustCompile("(unclosed"), ::testing::ExitedWithCode(1),
              "redaction pattern does not compile: [(]unclosed: missing [)]");
}

}  // namespace
}  // namespace brindlex::redaction::internal
