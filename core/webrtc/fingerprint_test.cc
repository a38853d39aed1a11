/*
 * Tests fingerprint parsing with a table of accepted and refused strings, then checks computing
 * and matching on two freshly generated certificates. The second test sends a fingerprint through
 * its text form first, so writing, parsing and matching are covered together.
 */
#include "core/webrtc/fingerprint.h"

#include <gtest/gtest.h>

#include "core/webrtc/certificate.h"

namespace brindlex::webrtc {
namespace {

// Joins n copies of pair with colons: Pairs(3) gives "ab:ab:ab", which has the shape of a
// three-byte digest.
std::string Pairs(size_t n, const char* pair = "ab") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? ":" : "") + std::string(pair);
  return out;
}

TEST(ParseFingerprintTest, Cases) {
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    std::string algorithm;
  };
  // Each refused row breaks one rule. The md5 value has the right length for its 16 bytes, so only
  // the name can fail it; the short and long values are one pair off 32; the last row replaces
  // index 2, the first colon.
  const Case cases[] = {
      {"sha-256 lower hex", "sha-256 " + Pairs(32), true, "sha-256"},
      {"hash name upper case", "SHA-256 " + Pairs(32, "0F"), true, "sha-256"},
      {"sha-1", "sha-1 " + Pairs(20), true, "sha-1"},
      {"sha-384", "sha-384 " + Pairs(48), true, "sha-384"},
      {"sha-512", "sha-512 " + Pairs(64), true, "sha-512"},
      {"md5 refused", "md5 " + Pairs(16), false, ""},
      {"no value", "sha-256", false, ""},
      {"short value", "sha-256 " + Pairs(31), false, ""},
      {"long value", "sha-256 " + Pairs(33), false, ""},
      {"not hex", "sha-256 " + Pairs(32, "zz"), false, ""},
      {"wrong separator", "sha-256 " + std::string(Pairs(32)).replace(2, 1, "-"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fp = ParseFingerprint(c.input);
    // Must be an ASSERT: a mismatch has to end the test before fp is dereferenced below.
    ASSERT_EQ(fp.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(fp->algorithm, c.algorithm);
    // The default pair is lower case, so this shows that the digits were raised.
    EXPECT_EQ(fp->value.find_first_of("abcdef"), std::string::npos);
  }
}

TEST(FingerprintTest, CertificateMatchesItsOwnFingerprintOnly) {
  auto a = Certificate::Generate().value();
  auto b = Certificate::Generate().value();
  EXPECT_EQ(a->fingerprint().algorithm, "sha-256");
  auto reparsed = ParseFingerprint(a->fingerprint().ToAttribute()).value();
  EXPECT_EQ(reparsed, a->fingerprint());
  EXPECT_TRUE(FingerprintMatches(a->x509(), reparsed));
  EXPECT_FALSE(FingerprintMatches(b->x509(), reparsed));
  // A named stronger hash is honoured.
  auto sha512 = FingerprintOf(a->x509(), "sha-512").value();
  EXPECT_TRUE(FingerprintMatches(a->x509(), sha512));
  EXPECT_FALSE(FingerprintMatches(b->x509(), sha512));
}

}  // namespace
}  // namespace brindlex::webrtc
