/*
 * Checks the channel open codec from both ends: a table of opens must survive encoding and
 * decoding unchanged, and a valid message damaged in one way at a time must be refused.
 */
#include "core/webrtc/dcep.h"

#include <gtest/gtest.h>

namespace brindlex::webrtc {
namespace {

TEST(DcepTest, OpenRoundTripsEveryChannelType) {
  struct Case {
    const char* name;
    DcepOpen open;
    uint8_t channel_type;
  };
  // The zero limits check that a present 0 stays distinct from an absent limit. Priority 256
  // checks byte order, since swapped bytes would read as 1.
  const Case cases[] = {
      {"reliable ordered", {false, {}, {}, 0, "brindlex", ""}, 0x00},
      {"reliable unordered", {true, {}, {}, 0, "a", "chat"}, 0x80},
      {"retransmits", {false, 3u, {}, 256, "", "p"}, 0x01},
      {"retransmits unordered", {true, 0u, {}, 0, "x", ""}, 0x81},
      {"timed", {false, {}, 1500u, 0, "t", ""}, 0x02},
      {"timed unordered", {true, {}, 0u, 0, "t", ""}, 0x82},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = EncodeDcepOpen(c.open);
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(bytes[0], 0x03);
    EXPECT_EQ(bytes[1], c.channel_type);
    auto decoded = DecodeDcep(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_FALSE(decoded->ack);
    EXPECT_EQ(decoded->open, c.open);
  }
}

TEST(DcepTest, DecodeRefusesMalformedMessages) {
  auto valid = EncodeDcepOpen({false, {}, {}, 0, "ab", "c"});
  auto longer = valid;
  longer.push_back('x');
  // The valid message has 12 + 2 + 1 = 15 bytes, so this one has 14 and the longer one 16. Both
  // keep a full header and fail at the length comparison.
  const std::vector<uint8_t> shorter(valid.begin(), valid.end() - 1);
  auto bad_type = valid;
  bad_type[1] = 0x03;
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"empty", {}},
      {"unknown message type", {0x04}},
      {"short header", std::vector<uint8_t>(valid.begin(), valid.begin() + 11)},
      {"trailing byte", longer},
      {"missing byte", shorter},
      {"unknown channel type", bad_type},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeDcep(c.data).has_value()) << c.name;
  }
  auto ack = DecodeDcep(EncodeDcepAck());
  ASSERT_TRUE(ack.has_value());
  EXPECT_TRUE(ack->ack);
}

}  // namespace
}  // namespace brindlex::webrtc
