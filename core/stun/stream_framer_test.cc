/*
 * Checks that messages framed for a stream come back unchanged from StreamFramer however the bytes
 * are cut, and that foreign first bytes and malformed ChannelData headers are refused.
 */
#include "core/stun/stream_framer.h"

#include <gtest/gtest.h>

#include <random>

#include "core/stun/attributes.h"
#include "core/stun/channel_data.h"
#include "core/stun/message.h"

namespace brindlex::stun {
namespace {

// Mixes ChannelData and Send indications with 0 to 69 payload bytes, which covers empty payloads
// and all padding lengths. The caller's generator makes the result repeatable for a seed.
std::vector<std::vector<uint8_t>> MakeMessages(std::mt19937& rng, int count) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> data(rng() % 70);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    if (rng() % 2) {
      out.push_back(EncodeChannelData(static_cast<uint16_t>(kMinChannel + rng() % 0x3FFF), data, false));
    } else {
      Message m({Method::kSend, Class::kIndication}, TransactionId{static_cast<uint8_t>(i)});
      m.Add(kAttrData, data);
      out.push_back(m.bytes());
    }
  }
  return out;
}

// Writes the messages as one stream, reads it back in random cuts (from one
// byte to several messages at once) and expects the same messages.
TEST(StreamFramerTest, RandomSplitsAndMergesGiveBackEveryMessage) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    const auto messages = MakeMessages(rng, 1 + static_cast<int>(rng() % 20));
    std::vector<uint8_t> stream;
    for (const auto& m : messages) {
      auto framed = FrameForStream(m);
      stream.insert(stream.end(), framed.begin(), framed.end());
    }
    StreamFramer framer;
    std::vector<std::vector<uint8_t>> got;
    size_t pos = 0;
    while (pos < stream.size()) {
      // About one cut in four may reach 400 bytes and span several messages; the others have 1 to
      // 7 bytes and often split a header.
      const size_t cut = std::min(stream.size() - pos, size_t{1} + rng() % (rng() % 4 == 0 ? 400 : 7));
      framer.Feed(std::span(stream).subspan(pos, cut));
      pos += cut;
      // Ends the loop even if Next kept returning messages; a stream holds 20 at most, so 64 is
      // not reached normally.
      for (int guard = 0; guard < 64; ++guard) {
        auto next = framer.Next();
        ASSERT_TRUE(next) << "seed " << seed << ": " << next.error().text();
        if (!*next) break;
        got.push_back(std::move(**next));
      }
    }
    EXPECT_EQ(got, messages) << "seed " << seed;
    // Padding left unconsumed after the last message would show here.
    EXPECT_EQ(framer.buffered(), 0u) << "seed " << seed;
  }
}

TEST(StreamFramerTest, ChannelDataIsPaddedOnStreamsOnly) {
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  auto plain = EncodeChannelData(0x4000, data, false);
  EXPECT_EQ(plain.size(), 9u);
  // The 4-byte header and 5 data bytes make 9, padded to 12.
  EXPECT_EQ(FrameForStream(plain).size(), 12u);
  const auto framed = FrameForStream(plain);
  // Decoding the padded form must give 5 bytes: the length field excludes the padding.
  auto decoded = DecodeChannelData(framed);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->channel, 0x4000);
  EXPECT_EQ(std::vector<uint8_t>(decoded->data.begin(), decoded->data.end()), data);
}

TEST(StreamFramerTest, ForeignBytesAreAnError) {
  StreamFramer framer;
  // The top bits of 0x80 are 10, which neither kind of message uses. Two bytes of a possible STUN
  // header, in contrast, give success without a message.
  framer.Feed(std::vector<uint8_t>{0x80, 0, 0, 0});
  EXPECT_FALSE(framer.Next());
  StreamFramer short_framer;
  short_framer.Feed(std::vector<uint8_t>{0x00, 0x01});
  auto none = short_framer.Next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ChannelDataTest, DecodeRefusesBadHeaders) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  // The last case announces two data bytes but carries one.
  const std::vector<Case> cases = {
      {"short", {0x40, 0x00, 0x00}},
      {"channel below range", {0x3F, 0xFF, 0x00, 0x00}},
      {"channel above range", {0x80, 0x00, 0x00, 0x00}},
      {"length beyond bytes", {0x40, 0x00, 0x00, 0x02, 0x01}},
  };
  for (const Case& c : cases) EXPECT_FALSE(DecodeChannelData(c.bytes)) << c.name;
}

}  // namespace
}  // namespace brindlex::stun
