/*
 * Checks two functions by table: which page messages count as acknowledgements of a press, and the
 * exact JSON text of a mouse record.
 */
#include "shell/pointer_pacer.h"

#include <gtest/gtest.h>

namespace brindlex::shell {
namespace {

TEST(PointerPacer, AcknowledgementsFromMainOnlyForTheTwoButtons) {
  struct Case {
    const char* label;
    std::optional<int16_t> button;
    std::optional<int> signal;
  };
  // The label must match exactly, case included. A missing button still gives signal 0, which
  // differs from no signal at all.
  const Case cases[] = {
      {"main", std::nullopt, 0},
      {"main", 0, 1},
      {"main", 2, 2},
      {"main", 1, std::nullopt},
      {"main", 3, std::nullopt},
      {"main", -1, std::nullopt},
      {"other", std::nullopt, std::nullopt},
      {"other", 0, std::nullopt},
      {"Main", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pointer_ack_signal(c.label, c.button), c.signal)
        << c.label << " " << (c.button ? std::to_string(*c.button) : "none");
  }
}

TEST(PointerPacer, RecordKeepsItsKeyOrderAndLeavesOutAMissingReason) {
  struct Case {
    NativeMouseRecord record;
    const char* json;
  };
  // The second row uses the largest 64-bit timestamp, which must come out digit for digit, and
  // negative counts; only a record with a reason has the "release" key.
  const Case cases[] = {
      {{true, 1234, 2, 0, true, false, 0, std::nullopt},
       R"({"kind":"down","ts_ms":1234,"click_count":2,"subtype":0,"main_window":true,"paced":false,"button":0})"},
      {{false, 18446744073709551615u, -1, -7, false, true, 2, "flush"},
       R"({"kind":"up","ts_ms":18446744073709551615,"click_count":-1,"subtype":-7,"main_window":false,"paced":true,)"
       R"("button":2,"release":"flush"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(native_mouse_record_json(c.record), c.json);
}

}  // namespace
}  // namespace brindlex::shell
