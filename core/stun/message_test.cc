/*
 * Tests the STUN message codec together with the attribute, integrity and fingerprint helpers.
 * Known byte vectors are built from scratch and compared whole, then decoded and verified; altered
 * copies of them must fail the right check, be refused, or stay within bounds. The Check functions
 * return an Error that converts to true on failure, so EXPECT_FALSE around one means that the
 * check passed.
 */
#include "core/stun/message.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include <string>

#include "core/stun/attributes.h"
#include "core/stun/integrity.h"

namespace brindlex::stun {
namespace {

// Characters that are not hex digits are skipped, which lets the vectors be grouped with spaces. A
// leftover single digit at the end is dropped.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The copy has no bound of its own, so hex must give at most 12 bytes; a shorter string leaves the
// rest zero.
TransactionId Tid(std::string_view hex) {
  TransactionId id{};
  auto bytes = FromHex(hex);
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// The published test vectors for STUN (sample request, IPv4 and IPv6
// responses, request with long-term credentials).
const std::vector<uint8_t> kSampleRequest = FromHex(
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff"
    "80290008 932ff9b1 51263b36"
    "00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "80280004 e57a3bcf");
const std::vector<uint8_t> kIPv4Response = FromHex(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643"
    "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96");
// The first four address bytes are XORed with the cookie and the other twelve with the transaction
// id: 20010db8 becomes 0113a9fa, and 12345678 becomes a5d3f179.
const std::vector<uint8_t> kIPv6Response = FromHex(
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
    "80280004 c8fb0b4c");
// Unlike the other three vectors, this one pads with zero bytes and carries no fingerprint. Its
// body is 24 + 32 + 16 + 24 = 96 bytes, the 0x60 in the header.
const std::vector<uint8_t> kLongTermRequest = FromHex(
    "00010060 2112a442 78ad3433 c6ad72c0 29da412e"
    "00060012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"
    "0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"
    "0014000b 6578616d 706c652e 6f726700"
    "00080014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666");

const std::string kShortPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// Six characters of three UTF-8 bytes each, 18 in all, which matches the username length 0x12 and
// calls for two bytes of padding.
const std::string kLongUser = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
// The password after string preparation ("The<SHY>M<a>tr<IX>" prepared).
const std::string kLongPassword = "TheMatrIX";

const std::vector<uint8_t> kIPv6Mapped = FromHex("20010db8 12345678 00112233 44556677");

// The whole buffer is compared, so attribute order, padding content and header length must match
// as well as the values.
TEST(MessageVectorsTest, BuildEachVectorByteForByte) {
  struct Case {
    std::string name;
    std::vector<uint8_t> want;
    std::function<Message()> build;
  };
  const std::vector<Case> cases = {
      {"sample request", kSampleRequest,
       [] {
         Message m({Method::kBinding, Class::kRequest}, Tid("b7e7a701bc34d686fa87dfae"));
         // Must precede the attributes, as Add uses the padding byte in force at that moment. The
         // 9-byte username below gets three of these 0x20 bytes, and the integrity value covers
         // them.
         m.set_padding_byte(0x20);
         AddText(m, kAttrSoftware, "STUN test client");
         PriorityAttr{0x6e0001ff}.AddTo(m);
         AttrControl{Role::kControlled, 0x932ff9b151263b36}.AddTo(m);
         AddText(m, kAttrUsername, "evtj:h6vY");
         AddMessageIntegrity(m, ShortTermKey(kShortPassword));
         // The fingerprint goes last because it covers everything before it, the integrity
         // attribute included.
         AddFingerprint(m);
         return m;
       }},
      {"IPv4 response", kIPv4Response,
       [] {
         Message m({Method::kBinding, Class::kSuccessResponse}, Tid("b7e7a701bc34d686fa87dfae"));
         m.set_padding_byte(0x20);
         AddText(m, kAttrSoftware, "test vector");
         AddXorAddress(m, kAttrXorMappedAddress, {{192, 0, 2, 1}, 32853});
         AddMessageIntegrity(m, ShortTermKey(kShortPassword));
         AddFingerprint(m);
         return m;
       }},
      {"IPv6 response", kIPv6Response,
       [] {
         Message m({Method::kBinding, Class::kSuccessResponse}, Tid("b7e7a701bc34d686fa87dfae"));
         m.set_padding_byte(0x20);
         AddText(m, kAttrSoftware, "test vector");
         AddXorAddress(m, kAttrXorMappedAddress, {kIPv6Mapped, 32853});
         AddMessageIntegrity(m, ShortTermKey(kShortPassword));
         AddFingerprint(m);
         return m;
       }},
      {"long-term request", kLongTermRequest,
       [] {
         // The padding byte is left at its default of 0, which is what this vector holds after the
         // username and the realm.
         Message m({Method::kBinding, Class::kRequest}, Tid("78ad3433c6ad72c029da412e"));
         AddText(m, kAttrUsername, kLongUser);
         AddText(m, kAttrNonce, "f//499k954d6OL34oL9FSTvy64sA");
         AddText(m, kAttrRealm, "example.org");
         AddMessageIntegrity(m, LongTermKey(kLongUser, "example.org", kLongPassword));
         return m;
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.build().bytes(), c.want) << c.name;
  }
}

TEST(MessageVectorsTest, DecodeAndVerifyEachVector) {
  auto request = Message::Decode(kSampleRequest);
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->type(), (MessageType{Method::kBinding, Class::kRequest}));
  EXPECT_EQ(GetText(*request, kAttrUsername).value(), "evtj:h6vY");
  EXPECT_EQ(PriorityAttr::GetFrom(*request)->value, 0x6e0001ffu);
  auto control = AttrControl::GetFrom(*request);
  ASSERT_TRUE(control);
  EXPECT_EQ(control->role, Role::kControlled);
  EXPECT_EQ(control->tie_breaker, 0x932ff9b151263b36u);
  EXPECT_FALSE(CheckMessageIntegrity(*request, ShortTermKey(kShortPassword)));
  EXPECT_FALSE(CheckFingerprint(*request));
  std::vector<uint16_t> order;
  // attributes() follows wire order, which the integrity check depends on, so the sequence itself
  // is compared.
  for (const RawAttribute& a : request->attributes()) order.push_back(a.type);
  EXPECT_EQ(order, (std::vector<uint16_t>{kAttrSoftware, kAttrPriority, kAttrIceControlled, kAttrUsername,
                                          kAttrMessageIntegrity, kAttrFingerprint}));

  for (const auto& [bytes, ip] : {std::pair{kIPv4Response, std::vector<uint8_t>{192, 0, 2, 1}},
                                  std::pair{kIPv6Response, kIPv6Mapped}}) {
    auto response = Message::Decode(bytes);
    ASSERT_TRUE(response);
    EXPECT_EQ(GetXorAddress(*response, kAttrXorMappedAddress).value(), (AddressValue{ip, 32853}));
    EXPECT_FALSE(CheckMessageIntegrity(*response, ShortTermKey(kShortPassword)));
    EXPECT_FALSE(CheckFingerprint(*response));
  }

  auto long_term = Message::Decode(kLongTermRequest);
  ASSERT_TRUE(long_term);
  EXPECT_EQ(GetText(*long_term, kAttrRealm).value(), "example.org");
  EXPECT_FALSE(CheckMessageIntegrity(*long_term, LongTermKey(kLongUser, "example.org", kLongPassword)));
  // A wrong password must give the mismatch error in particular, not just some failure.
  EXPECT_TRUE(Is(CheckMessageIntegrity(*long_term, LongTermKey(kLongUser, "example.org", "wrong")),
                 ErrIntegrityMismatch()));
}

TEST(MessageTest, TamperedBytesFailTheirCheck) {
  struct Case {
    std::string name;
    size_t offset;  // byte to flip in the sample request
    Error want_integrity;
    Error want_fingerprint;
  };
  // In the sample request the username value covers bytes 64 to 72 and its padding 73 to 75; the
  // integrity value covers 80 to 99, and the fingerprint value starts at 104. No case touches a
  // type or length field, so decoding still succeeds. The last case leaves integrity intact
  // because the fingerprint comes after what it covers.
  const std::vector<Case> cases = {
      {"software text", 24, ErrIntegrityMismatch(), ErrFingerprintMismatch()},
      {"username padding", 73, ErrIntegrityMismatch(), ErrFingerprintMismatch()},
      {"integrity value", 80, ErrIntegrityMismatch(), ErrFingerprintMismatch()},
      {"integrity value, last byte", 99, ErrIntegrityMismatch(), ErrFingerprintMismatch()},
      {"fingerprint value", 104, Error(), ErrFingerprintMismatch()},
  };
  for (const Case& c : cases) {
    auto bytes = kSampleRequest;
    bytes[c.offset] ^= 0x01;
    auto m = Message::Decode(bytes);
    ASSERT_TRUE(m) << c.name;
    Error integrity = CheckMessageIntegrity(*m, ShortTermKey(kShortPassword));
    EXPECT_EQ(integrity.ok(), c.want_integrity.ok()) << c.name;
    // Error() converts to false, so the identity test runs only where a failure is expected.
    if (c.want_integrity) {
      EXPECT_TRUE(Is(integrity, c.want_integrity)) << c.name;
    }
    EXPECT_TRUE(Is(CheckFingerprint(*m), c.want_fingerprint)) << c.name;
  }
}

TEST(MessageTest, DecodeRefusesMalformedInput) {
  // Sets the length field without adding a body, so a case can make the two agree or disagree.
  auto header = [](uint16_t length) {
    auto bytes = FromHex("0001 0000 2112a442 000000000000000000000000");
    PutU16(bytes.data() + 2, length);
    return bytes;
  };
  auto with = [](std::vector<uint8_t> bytes, std::string_view tail) {
    auto extra = FromHex(tail);
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    return bytes;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  // The cases aim at separate rules. Length 2 comes with two real bytes, so the buffer size agrees
  // and only the multiple-of-4 rule refuses it. In the last case the body size is right, but the
  // attribute claims 8 bytes and 4 remain.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"19 bytes", std::vector<uint8_t>(19)},
      {"bad cookie", FromHex("0001 0000 2112a443 000000000000000000000000")},
      {"leading bits set", FromHex("c001 0000 2112a442 000000000000000000000000")},
      {"length not a multiple of 4", with(header(2), "0000")},
      {"length beyond buffer", header(4)},
      {"trailing bytes", with(header(0), "00000000")},
      {"attribute runs past the end", with(header(8), "0006 0008 61626364")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Message::Decode(c.bytes)) << c.name;
  }
  // The accepted counterpart: a zero-length attribute whose header ends exactly at the end of the
  // buffer.
  EXPECT_TRUE(Message::Decode(with(header(4), "00250000"))) << "empty USE-CANDIDATE";
}

// Random truncations and byte flips of the vectors: decoding either fails or
// gives a message every reader can walk without leaving its bytes.
TEST(MessageTest, MutatedVectorsNeverReadOutOfBounds) {
  // The fixed seed makes a failing iteration repeat on the next run.
  std::mt19937 rng(7);
  const std::vector<uint8_t>* vectors[] = {&kSampleRequest, &kIPv4Response, &kIPv6Response, &kLongTermRequest};
  for (int i = 0; i < 4000; ++i) {
    auto bytes = *vectors[i % 4];
    // Makes zero to three single-bit flips. They come before the truncation, while the buffer is
    // certainly not empty and the modulo by its size is valid.
    for (int flips = static_cast<int>(rng() % 4); flips > 0; --flips) bytes[rng() % bytes.size()] ^= 1 << (rng() % 8);
    // About one copy in three is cut to a strictly shorter length, possibly zero.
    if (rng() % 3 == 0) bytes.resize(rng() % bytes.size());
    auto m = Message::Decode(bytes);
    if (!m) continue;
    for (const RawAttribute& a : m->attributes()) {
      ASSERT_LE(a.offset + a.length, m->bytes().size());
    }
    (void)GetXorAddress(*m, kAttrXorMappedAddress);
    (void)GetErrorCode(*m);
    (void)AttrControl::GetFrom(*m);
    (void)CheckMessageIntegrity(*m, ShortTermKey(kShortPassword));
    (void)CheckFingerprint(*m);
  }
}

TEST(MessageTest, IsMessageNeedsHeaderAndCookie) {
  EXPECT_TRUE(IsMessage(kSampleRequest));
  // The length field still announces 88 bytes of body, yet the bare header passes, since only size
  // and cookie count.
  EXPECT_TRUE(IsMessage(std::span(kSampleRequest).first(20)));
  EXPECT_FALSE(IsMessage(std::span(kSampleRequest).first(19)));
  auto rtp = kSampleRequest;
  // Byte 5 is the second byte of the magic cookie.
  rtp[5] = 0;
  EXPECT_FALSE(IsMessage(rtp));
}

TEST(MessageTest, TypeValueRoundTripsEveryMethodAndClass) {
  for (Method method : {Method::kBinding, Method::kAllocate, Method::kRefresh, Method::kSend, Method::kData,
                        Method::kCreatePermission, Method::kChannelBind}) {
    for (Class cls : {Class::kRequest, Class::kIndication, Class::kSuccessResponse, Class::kErrorResponse}) {
      MessageType t{method, cls};
      EXPECT_EQ(MessageType::FromValue(t.Value()), t);
    }
  }
  // Fixed values catch an error that Value and FromValue share, which a round trip would hide.
  // Here success response (2) sets only bit 8, giving 0x0001 | 0x0100; in the last line indication
  // (1) sets only bit 4, giving 0x0007 | 0x0010.
  EXPECT_EQ((MessageType{Method::kBinding, Class::kSuccessResponse}).Value(), 0x0101);
  EXPECT_EQ((MessageType{Method::kAllocate, Class::kErrorResponse}).Value(), 0x0113);
  EXPECT_EQ((MessageType{Method::kData, Class::kIndication}).Value(), 0x0017);
}

}  // namespace
}  // namespace brindlex::stun
