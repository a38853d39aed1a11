/*
 * Checks the DNS codec from both sides. One message goes through EncodeDns and back through
 * DecodeDns, while hand-written packets reach only the decoder, because the encoder never writes
 * compression pointers. The last tests feed in broken packets and an overlong label, where a
 * failed Result is the expected outcome.
 */
#include "core/stun/mdns_packet.h"

#include <gtest/gtest.h>

namespace brindlex::stun {
namespace {

TEST(MdnsPacketTest, AnswerRoundTrips) {
  DnsMessage m;
  m.flags = kDnsFlagResponse | kDnsFlagAuthoritative;
  m.questions.push_back({"abc.local", kDnsTypeA, kDnsClassIN | kDnsClassTopBit});
  // The top bit is set on the class here and on the question, giving 0x8001 on the wire; the
  // additional record keeps plain class 1.
  m.answers.push_back({"abc.local", kDnsTypeA, kDnsClassIN | kDnsClassTopBit, 120, {10, 0, 0, 7}});
  m.additionals.push_back({"abc.local", kDnsTypeAAAA, kDnsClassIN, 120, std::vector<uint8_t>(16, 1)});
  auto bytes = EncodeDns(m);
  ASSERT_TRUE(bytes);
  auto back = DecodeDns(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->flags, m.flags);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(back->questions[0].name, "abc.local");
  ASSERT_EQ(back->answers.size(), 1u);
  EXPECT_EQ(back->answers[0].rdata, (std::vector<uint8_t>{10, 0, 0, 7}));
  EXPECT_EQ(back->answers[0].ttl_s, 120u);
  ASSERT_EQ(back->additionals.size(), 1u);
  EXPECT_EQ(back->additionals[0].type, kDnsTypeAAAA);
}

TEST(MdnsPacketTest, ReadsCompressedNames) {
  // One question "host.local", then an A answer whose name points at it.
  const std::vector<uint8_t> bytes = {0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0,
                                      4, 'h', 'o', 's', 't', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1,
                                      0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 192, 168, 1, 2};
  // The question name fills offsets 12 to 23, after the 12-byte header. The answer's name is the
  // two bytes 0xC0 0x0C, a pointer back to offset 12.
  auto m = DecodeDns(bytes);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, "host.local");
  EXPECT_EQ(m->answers[0].rdata, (std::vector<uint8_t>{192, 168, 1, 2}));
}

TEST(MdnsPacketTest, RefusesMalformedPackets) {
  // The question count is 1, so a tail starts at offset 12, where the decoder expects the
  // question's name.
  const std::vector<uint8_t> header_one_question = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  auto with = [&](std::vector<uint8_t> tail) {
    auto out = header_one_question;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  // "pointer to itself" sits at offset 12 and names 12; "forward pointer" names 20, one past the
  // last byte. The final case announces 9 bytes of record data but carries 2.
  const std::vector<Case> cases = {
      {"short header", {0, 0, 0}},
      {"question missing", header_one_question},
      {"label runs past the end", with({5, 'a', 'b'})},
      {"pointer to itself", with({0xC0, 12, 0, 1, 0, 1})},
      {"forward pointer", with({0xC0, 20, 0, 1, 0, 1, 0, 0})},
      {"type cut short", with({1, 'a', 0, 0})},
      {"reserved label type", with({0x80, 0, 0, 1, 0, 1})},
      {"record data beyond the end",
       {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2}},
  };
  for (const Case& c : cases) EXPECT_FALSE(DecodeDns(c.bytes)) << c.name;
}

TEST(MdnsPacketTest, EncodeRefusesOverlongLabels) {
  DnsMessage m;
  // The label is 64 bytes, one over the limit, while the whole name is 70 characters, so only the
  // label rule can refuse it.
  m.questions.push_back({std::string(64, 'a') + ".local", kDnsTypeA});
  EXPECT_FALSE(EncodeDns(m));
  EXPECT_TRUE(DnsNameEqual("ABC.Local.", "abc.local"));
  EXPECT_FALSE(DnsNameEqual("abc.local", "abd.local"));
}

}  // namespace
}  // namespace brindlex::stun
