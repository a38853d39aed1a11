/*
 * Turns certificate digests into the text form used in session descriptions and reads that form
 * back. Parsing and computing look the hash up in the same table, and both store the table's
 * lower-case name with upper-case hex pairs. A parsed fingerprint and a computed one can therefore
 * be compared as plain strings.
 */
#include "core/webrtc/fingerprint.h"

#include <openssl/evp.h>

#include <array>
#include <algorithm>
#include <cctype>


namespace brindlex::webrtc {

namespace {

struct Hash {
  std::string_view name;
  const EVP_MD* (*md)();
  // Digest length; the parser derives the expected text length from it.
  size_t bytes;
};

constexpr std::array<Hash, 4> kHashes{{
    {"sha-1", EVP_sha1, 20},
    {"sha-256", EVP_sha256, 32},
    {"sha-384", EVP_sha384, 48},
    {"sha-512", EVP_sha512, 64},
}};

const Hash* FindHash(std::string_view name) {
  for (const Hash& h : kHashes) {
    // The size test must come first, since std::equal reads as many characters of h.name as name
    // has. Only the caller's side is lowered, so table names must be lower case.
    if (name.size() == h.name.size() &&
        std::equal(name.begin(), name.end(), h.name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      return &h;
    }
  }
  return nullptr;
}

std::string HexPairs(const unsigned char* digest, size_t size) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string Fingerprint::ToAttribute() const { return algorithm + " " + value; }

Result<Fingerprint> ParseFingerprint(std::string_view attribute_value) {
  const size_t space = attribute_value.find(' ');
  if (space == std::string_view::npos) return Fail(NewError("fingerprint: missing hash value"));
  const Hash* hash = FindHash(attribute_value.substr(0, space));
  if (hash == nullptr) return Fail(NewError("fingerprint: unsupported hash function"));
  // Trailing spaces and carriage returns are cut because the length check is exact.
  std::string_view hex = attribute_value.substr(space + 1);
  while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\r')) hex.remove_suffix(1);
  // Two digits and a colon per byte, less the last colon: sha-256 needs 32 * 3 - 1 = 95
  // characters.
  if (hex.size() != hash->bytes * 3 - 1) return Fail(NewError("fingerprint: wrong length for " + std::string(hash->name)));
  std::string value(hex);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Digits sit at indexes 0 and 1, a colon at 2, digits at 3 and 4, a colon at 5, and so on.
    const bool separator = i % 3 == 2;
    if (separator ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c))) {
      return Fail(NewError("fingerprint: malformed hash value"));
    }
    value[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return Fingerprint{std::string(hash->name), std::move(value)};
}

Result<Fingerprint> FingerprintOf(X509* cert, std::string_view algorithm) {
  const Hash* hash = FindHash(algorithm);
  if (hash == nullptr) return Fail(NewError("fingerprint: unsupported hash function"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert, hash->md(), digest, &size) != 1) return Fail(NewError("fingerprint: cannot digest certificate"));
  return Fingerprint{std::string(hash->name), HexPairs(digest, size)};
}

bool FingerprintMatches(X509* cert, const Fingerprint& expected) {
  auto actual = FingerprintOf(cert, expected.algorithm);
  // A certificate that cannot be digested, or an unknown algorithm, counts as no match.
  return actual && actual->value == expected.value;
}

}  // namespace brindlex::webrtc
