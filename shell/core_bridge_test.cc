/*
 * Checks compact_json_text by exact text: keys are sorted at both nesting levels while array order
 * stays, a negative number passes through, and text that is not JSON comes back as it was.
 */
#include "shell/core_bridge.h"

#include <gtest/gtest.h>

namespace brindlex::shell {
namespace {

TEST(CompactJsonText, SortsKeysAndDropsSpaces) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({ "error_summary" : "boom", "error_code" : "desktop_native_failed" })",
       R"({"error_code":"desktop_native_failed","error_summary":"boom"})"},
      {R"({"b":{"z":1,"a":[2, 1]},"a":null})", R"({"a":null,"b":{"a":[2,1],"z":1}})"},
      {R"({"os_status":-25300})", R"({"os_status":-25300})"},
      {"not json", "not json"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_json_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brindlex::shell
