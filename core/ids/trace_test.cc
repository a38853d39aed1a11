#include "core/ids/trace.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlex::observability {
namespace {

TEST(NewRootTraceIDTest, EveryRootComponentGetsATraceIdentifier) {
  for (std::string_view component : kRootTraceComponents) {
    Result<std::string> id = NewRootTraceID(component);
    ASSERT_TRUE(id) << component << ": " << id.error().text();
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

}  // namespace
}  // namespace brindlex::observability
