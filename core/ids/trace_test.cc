/*
 * Checks that root traces are made for the listed components only, and that ValidTraceValue
 * accepts exactly the values it should, first by a table of cases and then by trying bad bytes at
 * each position.
 */
#include "core/ids/trace.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlex::observability {
namespace {

TEST(NewRootTraceIDTest, EveryRootComponentGetsATraceIdentifier) {
  for (std::string_view component : kRootTraceComponents) {
    Result<std::string> id = NewRootTraceID(component);
    ASSERT_TRUE(id) << component << ": " << id.error().text();
    // 6 for "trace_" and 26 for the random part.
    EXPECT_EQ(id->size(), 32u) << *id;
    EXPECT_EQ(id->substr(0, 6), "trace_") << *id;
    EXPECT_TRUE(ValidTraceValue(*id)) << *id;
  }
}

TEST(NewRootTraceIDTest, ComponentOutsideTheRootSetFails) {
  Result<std::string> id = NewRootTraceID("service");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "invalid component for root trace: service");
}

TEST(ValidTraceValueTest, Table) {
  struct Case {
    const char* name;
    std::string value;
    bool valid;
  };
  const Case cases[] = {
      {"root trace identifier", "trace_abcdefghijklmnopqrstuvwxyz", true},
      {"128 tildes", std::string(128, '~'), true},
      {"single exclamation mark", "!", true},
      {"empty", "", false},
      {"129 bytes", std::string(129, '~'), false},
      {"space inside", "trace id", false},
      {"non-ASCII letter", "caf\xc3\xa9", false},
      {"control character", "trace\x01", false},
      {"delete character", "trace\x7f", false},
      {"invalid UTF-8 byte", "trace\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidTraceValue(c.value), c.valid) << c.name;
}

// Values are tested in blocks with an overlapping tail: one byte out of the
// range is found at every position of every length, and the range's own
// ends pass everywhere.
TEST(ValidTraceValueTest, EveryPositionOfEveryLength) {
  // Space and 0x7f lie just outside the two ends of the range; 0x80 and above are negative as
  // signed bytes, which the block comparison relies on.
  const char outside[] = {'\0', ' ', '\x7f', '\x80', '\xc3', '\xff'};
  // With SSE2, length 20 is tested as bytes 0 to 15 and then 4 to 19, so a bad byte at 18 is seen
  // only by the overlapping tail.
  for (size_t length = 1; length <= 128; ++length) {
    for (size_t pos = 0; pos < length; ++pos) {
      std::string value(length, pos % 2 == 0 ? '!' : '~');
      ASSERT_TRUE(ValidTraceValue(value)) << length;
      for (char c : outside) {
        value[pos] = c;
        ASSERT_FALSE(ValidTraceValue(value)) << length << " " << pos << " " << static_cast<int>(c);
      }
    }
  }
}

}  // namespace
}  // namespace brindlex::observability
