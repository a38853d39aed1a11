/*
 * Holds the text encoders to known vectors, to round trips through the strict decoder, and to a
 * separate bit-by-bit encoder. The last is needed because a round trip still passes when encoder
 * and decoder share a mistake. Tests of Base64EncodeTo put a '#', which is not in the alphabet, on
 * each side of the output, so that a write just outside the announced room shows.
 */
#include "core/base/encoding.h"

#include <gtest/gtest.h>

namespace brindlex::encoding {
namespace {

TEST(Base64Test, EncodesAndDecodesBackEveryPaddingLength) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // The last case gives its length because its first byte is NUL, which would end a plain literal.
  // Its bits reach both '/' and '+', the two characters the url-safe alphabet replaces.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto decoded = Base64DecodeStrict(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

// The encoder takes six bytes per step while eight remain and finishes in
// smaller steps: every length up to a few steps, and a whole response chunk,
// must read back through the strict decoder, written in exactly the
// announced room.
TEST(Base64Test, EveryLengthReadsBackAndFillsExactlyItsRoom) {
  std::string bytes;
  for (int i = 0; i < 4 * 6 + 700; ++i) {
    const size_t size = Base64EncodedSize(bytes.size());
    std::string room(size + 2, '#');
    Base64EncodeTo(bytes, room.data() + 1);
    ASSERT_EQ(room.front(), '#') << bytes.size();
    ASSERT_EQ(room.back(), '#') << bytes.size();
    const std::string text = room.substr(1, size);
    EXPECT_EQ(Base64Encode(bytes), text);
    auto decoded = Base64DecodeStrict(text);
    ASSERT_TRUE(decoded.has_value()) << bytes.size() << ": " << decoded.error().text();
    ASSERT_EQ(*decoded, bytes);
    bytes.push_back(static_cast<char>(i * 37 + 11));
  }
  std::string chunk(32768, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 256);
  // A refused text becomes an empty string here, which cannot equal the 32768-byte chunk.
  EXPECT_EQ(Base64DecodeStrict(Base64Encode(chunk)).value_or(""), chunk);
}

// Six bits at a time, the way the alphabet is defined: the reference for the
// encoder's wide steps, which must agree at every start and length around
// their 24-byte step and 28-byte reach.
std::string ReferenceBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : bytes) {
    bits = bits << 8 | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kAlphabet[bits >> held & 0x3F];
    }
  }
  // One or two bytes over leave 4 or 2 bits at the end, or 2 bits for a single byte; zeros fill
  // them up on the right. For "f", 0x66, the first six bits are 25, 'Z'; the last two, 10, become
  // 100000, which is 32, 'g', and padding gives "Zg==".
  if (held > 0) out += kAlphabet[bits << (6 - held) & 0x3F];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

TEST(Base64Test, WideStepsAgreeWithTheAlphabetAtEveryStartAndLength) {
  // The 64 spare bytes keep substr from cutting a case short: the furthest one ends at 31 + 32768
  // = 32799 of 32832.
  std::string source(32768 + 64, '\0');
  uint32_t x = 12345;
  for (char& c : source) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 23);
  }
  // Every 6-bit value appears in the wide steps, at both ends of the range
  // table: 0x00, 0xFF and the values around 25/26, 51/52, 61, 62, 63.
  for (size_t i = 0; i < 256; ++i) source[100 + i] = static_cast<char>(i);
  for (size_t start : {0, 1, 5, 13, 31}) {
    // The processor decides which wide steps run. A length of 63 stays below the 64-byte threshold
    // for them; at 100, where the 24-byte steps run, the fourth starts at 72 and its 28-byte read
    // ends exactly with the input.
    for (size_t length : {63, 64, 65, 66, 67, 88, 91, 92, 93, 100, 383, 1000, 32768}) {
      const std::string_view bytes = std::string_view(source).substr(start, length);
      const std::string want = ReferenceBase64(bytes);
      std::string room(want.size() + 2, '#');
      Base64EncodeTo(bytes, room.data() + 1);
      ASSERT_EQ(room.substr(1, want.size()), want) << "start " << start << " length " << length;
      ASSERT_EQ(room.back(), '#') << "start " << start << " length " << length;
    }
  }
}

TEST(Base64Test, StrictDecodingRefusesEverySecondSpelling) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // In "Zh==", 'h' is 33, 100001 in binary: its top two bits finish the first byte and the other
  // four, 0001, should be zero, so the error names byte 2, the first pad. "Zm9vYg" runs out in its
  // second group and reports where that group starts, 4.
  const Case cases[] = {
      {"padding missing", "Zg", "illegal base64 data at input byte 0"},
      {"padding missing after a full group", "Zm9vYg", "illegal base64 data at input byte 4"},
      {"one pad where two are due", "Zg=", "illegal base64 data at input byte 3"},
      {"newline inside", "Zm9v\nYmFy", "illegal base64 data at input byte 4"},
      {"trailing newline", "Zm9v\n", "illegal base64 data at input byte 4"},
      {"space", "Zm9 v", "illegal base64 data at input byte 3"},
      {"url-safe alphabet", "AP_-Pj8=", "illegal base64 data at input byte 2"},
      {"nonzero bits under two pads", "Zh==", "illegal base64 data at input byte 2"},
      {"nonzero bits under one pad", "Zm9=", "illegal base64 data at input byte 3"},
      {"data after padding", "Zg==Zg==", "illegal base64 data at input byte 4"},
      {"pad too early", "Z===", "illegal base64 data at input byte 1"},
      {"pad first", "====", "illegal base64 data at input byte 0"},
      {"pad then data", "Zg=a", "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    auto decoded = Base64DecodeStrict(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().text(), c.want) << c.name;
  }
}

TEST(Base32Test, RFC4648VectorsInLowerCaseWithoutPadding) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},           {"f", "my"},           {"fo", "mzxq"},
      {"foo", "mzxw6"},   {"foob", "mzxw6yq"},   {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
  };
  for (const Case& c : cases) EXPECT_EQ(Base32EncodeLower(c.bytes), c.text) << c.bytes;
  // 16 bytes are 128 bits: 25 full groups of ones, each 31 or '7', and three ones left over, which
  // zeros extend to 11100, 28 or '4'.
  EXPECT_EQ(Base32EncodeLower(std::string(16, '\xff')), std::string(25, '7') + "4");
}

TEST(HexTest, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(HexLower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(HexLower(""), "");
}

}  // namespace
}  // namespace brindlex::encoding
