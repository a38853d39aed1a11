/*
 * Exercises the attribute writers and getters against in-memory messages, with no network
 * involved. Some tests compare raw bytes or error texts, others encode a message, decode it again
 * from its bytes and read the values back. Size and presence failures run through one table, in
 * which getters of different result types are reduced to a plain Error. Every test builds its own
 * messages with the same fixed transaction id, so no state passes between tests and XORed values
 * are repeatable.
 */
#include "core/stun/attributes.h"

#include <gtest/gtest.h>

#include <functional>

namespace brindlex::stun {
namespace {

Message NewMessage() {
  return Message({Method::kBinding, Class::kRequest}, TransactionId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
}

std::vector<uint8_t> ValueOf(const Message& m, uint16_t type) {
  auto v = m.Get(type);
  // An absent attribute and an empty one both give an empty vector, so this helper can only prove
  // presence when the expected bytes are not empty.
  return v ? std::vector<uint8_t>(v->begin(), v->end()) : std::vector<uint8_t>{};
}

template <typename T>
Error ErrorOf(const Result<T>& r) {
  // Success becomes a default Error, which tests false. This drops the value type, so every getter
  // fits the one function signature in the case table.
  return r ? Error() : r.error();
}

TEST(AttributesTest, NominationKeepsTheLow24Bits) {
  Message m = NewMessage();
  // The value has bit 24 set, just above the 24 that are kept, so only the 5 may reach the wire.
  NominationSetter{(1u << 24) + 5, 0xC001}.AddTo(m);
  EXPECT_EQ(ValueOf(m, 0xC001), (std::vector<uint8_t>{0, 0, 0, 5}));
  auto decoded = Message::Decode(m.bytes());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(NominationAttribute::GetFromWithType(*decoded, 0xC001)->value, 5u);

  // Byte 0 is ignored on reading, and a longer value is accepted.
  Message other = NewMessage();
  // The 0xff in front and the 0x04 behind must both vanish, leaving 01 02 03.
  other.Add(0xC002, std::vector<uint8_t>{0xff, 0x01, 0x02, 0x03, 0x04});
  EXPECT_EQ(NominationAttribute::GetFromWithType(other, 0xC002)->value, 0x010203u);
}

TEST(AttributesTest, SizeAndPresenceErrors) {
  struct Case {
    std::string name;
    uint16_t type;
    std::vector<uint8_t> value;
    bool add;
    std::function<Error(const Message&)> read;  // the getter under test
    Error want;
  };
  auto control = [](const Message& m) { return ErrorOf(AttrControl::GetFrom(m)); };
  auto priority = [](const Message& m) { return ErrorOf(PriorityAttr::GetFrom(m)); };
  auto nomination = [](const Message& m) { return ErrorOf(NominationAttribute::GetFromWithType(m, kAttrNomination)); };
  auto xor_mapped = [](const Message& m) { return ErrorOf(GetXorAddress(m, kAttrXorMappedAddress)); };
  // Rows with add false leave the message empty, so their type is unused. The 9-byte controlled
  // row gets past the controlling check because that attribute is absent. The last row declares
  // family 1, which needs 8 bytes in total, but carries 20.
  const std::vector<Case> cases = {
      {"controlling of 8 bytes", kAttrIceControlling, std::vector<uint8_t>(8), true, control, Error()},
      {"controlling of 7 bytes", kAttrIceControlling, std::vector<uint8_t>(7), true, control,
       ErrAttributeSizeInvalid()},
      {"controlled of 9 bytes", kAttrIceControlled, std::vector<uint8_t>(9), true, control,
       ErrAttributeSizeInvalid()},
      {"no role attribute", 0, std::vector<uint8_t>{}, false, control, ErrAttributeNotFound()},
      {"priority of 3 bytes", kAttrPriority, std::vector<uint8_t>{1, 2, 3}, true, priority, ErrAttributeSizeInvalid()},
      {"priority absent", 0, std::vector<uint8_t>{}, false, priority, ErrAttributeNotFound()},
      {"nomination of 3 bytes", kAttrNomination, std::vector<uint8_t>{1, 2, 3}, true, nomination, ErrAttributeSizeInvalid()},
      {"mapped IPv4 with 16 address bytes", kAttrXorMappedAddress,
       std::vector<uint8_t>{0, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, true, xor_mapped,
       ErrAttributeSizeInvalid()},
  };
  for (const Case& c : cases) {
    Message m = NewMessage();
    if (c.add) m.Add(c.type, c.value);
    Error got = c.read(m);
    // A default Error in want means the read must succeed; otherwise the error has to match by
    // identity through Is().
    if (c.want) {
      EXPECT_TRUE(Is(got, c.want)) << c.name << ": " << got.text();
    } else {
      EXPECT_FALSE(got) << c.name << ": " << got.text();
    }
  }
}

TEST(AttributesTest, ControllingIsReadBeforeControlled) {
  Message m = NewMessage();
  // The controlled attribute is added first on purpose. Reading back 9 and not 7 shows that the
  // getter's own order decides, not the order in the message.
  AttrControl{Role::kControlled, 7}.AddTo(m);
  AttrControl{Role::kControlling, 9}.AddTo(m);
  auto got = AttrControl::GetFrom(m);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->role, Role::kControlling);
  EXPECT_EQ(got->tie_breaker, 9u);
}

TEST(AttributesTest, AssertUsername) {
  Message m = NewMessage();
  // With no USERNAME yet, the result is the absence error and not a mismatch.
  EXPECT_TRUE(Is(AssertUsername(m, "a:b"), ErrAttributeNotFound()));
  AddText(m, kAttrUsername, "b:a");
  AddText(m, kAttrUsername, "a:b");  // only the first counts
  // The second USERNAME would match, but it must not rescue the check.
  Error err = AssertUsername(m, "a:b");
  EXPECT_TRUE(Is(err, ErrUsernameMismatch()));
  // The characters a, : and b are 61, 3a and 62 in hex, so the two names differ only in byte
  // order.
  EXPECT_EQ(err.text(), "username mismatch expected(613a62) actual(623a61)");
  Message good = NewMessage();
  AddText(good, kAttrUsername, "a:b");
  EXPECT_FALSE(AssertUsername(good, "a:b"));
}

TEST(AttributesTest, ValuesRoundTripThroughTheWire) {
  Message m = NewMessage();
  AddErrorCode(m, {438, "Stale Nonce"});
  AddU32(m, kAttrLifetime, 600);
  AddChannelNumber(m, 0x4001);
  AddRequestedTransport(m, kProtoUDP);
  AddXorAddress(m, kAttrXorPeerAddress, {{10, 0, 0, 1}, 5000});
  UseCandidateAttr{}.AddTo(m);
  // Decoding from the bytes makes the getters below work on what a peer would receive, not on the
  // state left by the writers.
  auto d = Message::Decode(m.bytes());
  ASSERT_TRUE(d);
  // 438 has to survive being split into 4 and 38.
  EXPECT_EQ(GetErrorCode(*d)->code, 438);
  EXPECT_EQ(GetErrorCode(*d)->reason, "Stale Nonce");
  EXPECT_EQ(GetU32(*d, kAttrLifetime).value(), 600u);
  EXPECT_EQ(GetChannelNumber(*d).value(), 0x4001);
  EXPECT_EQ(GetRequestedTransport(*d).value(), kProtoUDP);
  EXPECT_EQ(GetXorAddress(*d, kAttrXorPeerAddress).value(), (AddressValue{{10, 0, 0, 1}, 5000}));
  EXPECT_TRUE(UseCandidateAttr::IsSet(*d));
}

TEST(AttributesTest, RoleText) {
  EXPECT_EQ(RoleText(Role::kControlling), "controlling");
  EXPECT_EQ(RoleText(Role::kControlled), "controlled");
  // 7 matches no enumerator, which takes the path after the switch.
  EXPECT_EQ(RoleText(static_cast<Role>(7)), "unknown");
  EXPECT_EQ(ParseRole("controlled").value(), Role::kControlled);
  // The capital letter shows that parsing is case-sensitive.
  auto bad = ParseRole("Controlling");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown role \"Controlling\"");
  EXPECT_TRUE(Is(bad.error(), ErrUnknownRole()));
}

}  // namespace
}  // namespace brindlex::stun
