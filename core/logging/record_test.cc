/*
 * Checks that a value keeps its content through copies, moves and assignments whatever kind the
 * target held before, that it can be assigned from inside itself, and that accessors of the wrong
 * kind give empty results. Contents are compared mainly through ValueText, which also walks nested
 * groups and lists.
 */
#include "core/logging/record.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brindlex::logging {
namespace {

// One value of every kind, with texts on both sides of the length that is
// kept inside the value.
std::vector<Value> Samples() {
  // The uint64 is the largest there is, so it would print as -1 if it were read as signed.
  return {
      Value(),
      Value::String(""),
      Value::String(std::string(Value::kInlineText, 'a')),
      Value::String(std::string(Value::kInlineText + 1, 'b')),
      Value::Int64(-3),
      Value::Uint64(18446744073709551615ull),
      Value::Float64(0.5),
      Value::Bool(true),
      Value::OfDuration(std::chrono::milliseconds(1500)),
      Value::Time(WallTime{1700000000, 5, 3600}),
      Value::OfError(NewError("gone")),
      Value::Group({Attr{"k", Value::String(std::string(Value::kInlineText + 1, 'c'))}, Attr{"n", Value::Int64(1)}}),
      Value::List({Value::String("x"), Value::Group({Attr{"y", Value()}})}),
  };
}

TEST(ValueTest, CopiesMovesAndAssignmentsBetweenAllKindsKeepTheValue) {
  const std::vector<Value> samples = Samples();
  for (const Value& from : samples) {
    const std::string want = ValueText(from);
    SCOPED_TRACE(want);
    Value copy(from);
    EXPECT_EQ(copy.kind(), from.kind());
    EXPECT_EQ(ValueText(copy), want);
    Value moved(std::move(copy));
    EXPECT_EQ(ValueText(moved), want);
    // All 13 by 13 pairings run, so each assignment also meets a target whose old member must be
    // ended first, including one of the same kind.
    for (const Value& to : samples) {
      Value target(to);
      target = from;
      EXPECT_EQ(ValueText(target), want);
      Value source(from);
      Value other(to);
      other = std::move(source);
      EXPECT_EQ(ValueText(other), want);
    }
  }
}

TEST(ValueTest, AGroupTakesOneOfItsOwnMembers) {
  const std::string long_text(Value::kInlineText + 10, 'z');
  Value group = Value::Group({Attr{"inner", Value::Group({Attr{"t", Value::String(long_text)}})}});
  // The right side sits in the vector that the assignment destroys, so this holds only if the
  // inner group is taken out first.
  group = std::move(group.mutable_group()[0].value);
  ASSERT_EQ(group.kind(), Value::Kind::kGroup);
  EXPECT_EQ(ValueText(group), "[t=" + long_text + "]");

  Value copied = Value::Group({Attr{"t", Value::String(long_text)}});
  // The same overlap for a copy, this time also changing the kind from group to string.
  copied = copied.group()[0].value;
  EXPECT_EQ(copied.string_value(), long_text);
}

TEST(ValueTest, AccessorsOfOtherKindsGiveEmptyValues) {
  const Value text = Value::String("info");
  EXPECT_EQ(text.int64_value(), 0);
  EXPECT_FALSE(text.bool_value());
  EXPECT_TRUE(text.group().empty());
  EXPECT_TRUE(text.list().empty());
  EXPECT_FALSE(text.error_value());
  EXPECT_TRUE(text.time_value().IsZero());
  EXPECT_EQ(Value::Float64(2).string_value(), "");
  EXPECT_EQ(Value::Bool(true).int64_value(), 1);
}

}  // namespace
}  // namespace brindlex::logging
