/*
 * Checks the JSON form of the records by decoding literal text and comparing written text in full,
 * so a change in member order, spelling or omission shows up as a failure.
 */
#include "core/protocol/p2p_records.h"

#include <gtest/gtest.h>

#include "core/base/json_testing.h"

namespace brindlex::protocol {
namespace {

using json::testing::DecodeText;
using json::testing::Written;

TEST(P2PRecordsTest, PathConfirmationRoundTripsInMemberOrder) {
  const std::string text =
      R"({"connection_id":"c1","sequence":"7","path":{"owner":"o","revision":"r2","generation":"g3","family":6}})";
  P2PPathConfirmation confirmation;
  // An Error tests true when it holds a failure, so ASSERT_FALSE demands success here.
  ASSERT_FALSE(DecodeText(text, confirmation));
  EXPECT_EQ(confirmation.path.family, 6);
  // Comparing with the input text, not with a second decoded record, is what pins the member
  // order.
  EXPECT_EQ(Written(confirmation), text);
}

TEST(P2PRecordsTest, PhaseDescriptionLeavesOutEmptyReasonAndResult) {
  EXPECT_EQ(Written(P2PICEPhaseDescription{"offer", "v4-first", "", ""}), R"({"direction":"offer","mode":"v4-first"})");
  EXPECT_EQ(Written(P2PICEPhaseDescription{"answer", "v6-fallback", "timeout", "ok"}),
            R"({"direction":"answer","mode":"v6-fallback","reason":"timeout","result":"ok"})");
}

TEST(P2PRecordsTest, EmptySummaryIsNull) {
  EXPECT_EQ(Written(P2PTurnRTTSummary{}), "null");
  EXPECT_EQ(Written(P2PTurnRTTSummary{{"k", 42, true, 3}}),
            R"([{"server_key":"k","rtt_ms":42,"reachable":true,"age_seconds":3}])");
}

TEST(P2PRecordsTest, WrongTypesFailTheRecordAndNameTheField) {
  struct Case {
    const char* name;
    const char* text;
    const char* field;
  };
  // Each text breaks one member. The expected path starts at "value" and descends through nested
  // records, so a bad family gives value.path.family.
  const Case cases[] = {
      {"family as text", R"({"path":{"family":"6"}})", "value.path.family"},
      {"sequence as number", R"({"sequence":7})", "value.sequence"},
      {"path as array", R"({"path":[]})", "value.path"},
  };
  for (const Case& c : cases) {
    P2PPathConfirmation confirmation;
    Error err = DecodeText(c.text, confirmation);
    ASSERT_TRUE(err) << c.name;
    // Looks for the path anywhere in the message, so the wording around it may change.
    EXPECT_NE(err.text().find(c.field), std::string::npos) << c.name << ": " << err.text();
  }
}

TEST(P2PRecordsTest, NodesDecodeFromNullAndListsOfUrls) {
  P2PTurnNodeAddresses node;
  ASSERT_FALSE(DecodeText(R"({"server_key":"a","urls":["turn:x","turns:y"]})", node));
  EXPECT_EQ(node.urls.size(), 2u);
  // A null in place of the object is accepted without error.
  ASSERT_FALSE(DecodeText("null", node));
  EXPECT_EQ(Written(P2PTurnNodeAddresses{"b", {}}), R"({"server_key":"b","urls":[]})");
}

}  // namespace
}  // namespace brindlex::protocol
