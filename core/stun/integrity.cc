/*
 * Computes and verifies the two trailing checks of a STUN message, a keyed HMAC-SHA1 and an
 * unkeyed CRC-32. Both cover the bytes before their own attribute, with the header length
 * rewritten as if that attribute were the last, so adding and checking share PrefixWithLength. The
 * order of calls matters: integrity is added after the attributes it should cover, and the
 * fingerprint after everything else.
 */
#include "core/stun/integrity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <string>

namespace brindlex::stun {

namespace {

constexpr size_t kIntegritySize = 20;
constexpr uint32_t kFingerprintXor = 0x5354554E;

// The bytes before an attribute header at `end`, with the header's length
// field covering that attribute (of `value_size` bytes) as the last one.
std::vector<uint8_t> PrefixWithLength(const Message& m, size_t end, size_t value_size) {
  std::vector<uint8_t> prefix(m.bytes().begin(), m.bytes().begin() + static_cast<std::ptrdiff_t>(end));
  // The length field counts what follows the header. A message with only its 20-byte header, about
  // to gain a 20-byte HMAC, gets 20 - 20 + 4 + 20 = 24.
  PutU16(prefix.data() + 2, static_cast<uint16_t>(end - kHeaderSize + 4 + value_size));
  return prefix;
}

std::array<uint8_t, kIntegritySize> Hmac(std::span<const uint8_t> key, const std::vector<uint8_t>& data) {
  std::array<uint8_t, kIntegritySize> out{};
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &size);
  return out;
}

// Returns the first match as a pointer into the message's own list, so it must not be used after
// the message changes.
const RawAttribute* FindRaw(const Message& m, uint16_t type) {
  for (const RawAttribute& attr : m.attributes()) {
    if (attr.type == type) return &attr;
  }
  return nullptr;
}

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // One step per bit, lowest bit first, with the bit-reversed CRC-32 polynomial. Entry 1 comes
    // out as 0x77073096.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = MakeCrcTable();

}  // namespace

std::vector<uint8_t> ShortTermKey(std::string_view password) { return {password.begin(), password.end()}; }

std::vector<uint8_t> LongTermKey(std::string_view username, std::string_view realm, std::string_view password) {
  std::string joined;
  joined.append(username).append(":").append(realm).append(":").append(password);
  // An MD5 digest is 16 bytes, so it fills the key exactly.
  std::vector<uint8_t> key(16);
  unsigned int size = 0;
  EVP_Digest(joined.data(), joined.size(), key.data(), &size, EVP_md5(), nullptr);
  return key;
}

const Error& ErrIntegrityMismatch() {
  static const Error& e = *new Error(NewError("integrity check failed"));
  return e;
}

const Error& ErrFingerprintMismatch() {
  static const Error& e = *new Error(NewError("fingerprint check failed"));
  return e;
}

void AddMessageIntegrity(Message& m, std::span<const uint8_t> key) {
  // The MAC is computed before Add, over a copy whose length already counts the 24 bytes about to
  // be appended.
  const auto mac = Hmac(key, PrefixWithLength(m, m.bytes().size(), kIntegritySize));
  m.Add(kAttrMessageIntegrity, mac);
}

Error CheckMessageIntegrity(const Message& m, std::span<const uint8_t> key) {
  const RawAttribute* attr = FindRaw(m, kAttrMessageIntegrity);
  if (!attr) return ErrAttributeNotFound();
  if (attr->length != kIntegritySize) return ErrAttributeSizeInvalid();
  // The offset points at the value, so its 4-byte header starts 4 earlier. Attributes that follow,
  // such as FINGERPRINT, are neither hashed nor counted in the length, so adding them leaves the
  // MAC valid.
  const auto mac = Hmac(key, PrefixWithLength(m, attr->offset - 4, kIntegritySize));
  // The comparison takes the same time wherever the bytes differ, so timing does not reveal how
  // much of a MAC was right.
  if (CRYPTO_memcmp(mac.data(), m.Value(*attr).data(), kIntegritySize) != 0) return ErrIntegrityMismatch();
  return {};
}

uint32_t Crc32(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  // The final inversion completes the standard CRC-32: empty input gives 0, and the text
  // "123456789" gives 0xCBF43926.
  return c ^ 0xFFFFFFFFu;
}

void AddFingerprint(Message& m) {
  const uint32_t crc = Crc32(PrefixWithLength(m, m.bytes().size(), 4)) ^ kFingerprintXor;
  uint8_t value[4];
  PutU32(value, crc);
  m.Add(kAttrFingerprint, value);
}

Error CheckFingerprint(const Message& m) {
  const RawAttribute* attr = FindRaw(m, kAttrFingerprint);
  if (!attr) return ErrAttributeNotFound();
  if (attr->length != 4) return ErrAttributeSizeInvalid();
  // Comparing addresses works because FindRaw returns an element of this same list. A second
  // FINGERPRINT also fails here, as the first one is then not the last.
  if (&m.attributes().back() != attr) return ErrFingerprintMismatch();
  const uint32_t crc = Crc32(PrefixWithLength(m, attr->offset - 4, 4)) ^ kFingerprintXor;
  if (crc != ReadU32(m.Value(*attr).data())) return ErrFingerprintMismatch();
  return {};
}

}  // namespace brindlex::stun
