// MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT (CRC-32) of STUN messages.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/stun/message.h"

namespace brindlex::stun {

// Short-term key: the password itself (ICE). Long-term key: MD5 of
// "username:realm:password" (TURN). Passwords are used as given, without
// string preparation.
std::vector<uint8_t> ShortTermKey(std::string_view password);
std::vector<uint8_t> LongTermKey(std::string_view username, std::string_view realm, std::string_view password);

// Appends MESSAGE-INTEGRITY over everything added so far.
void AddMessageIntegrity(Message& m, std::span<const uint8_t> key);
// The first MESSAGE-INTEGRITY must be 20 bytes and match the HMAC of the
// bytes before it; ErrAttributeNotFound() without one, else
// ErrIntegrityMismatch().
Error CheckMessageIntegrity(const Message& m, std::span<const uint8_t> key);
const Error& ErrIntegrityMismatch();  // "integrity check failed"

// Appends FINGERPRINT; it must be the last attribute added.
void AddFingerprint(Message& m);
// FINGERPRINT must be the last attribute and match; ErrAttributeNotFound()
// without one, else ErrFingerprintMismatch().
Error CheckFingerprint(const Message& m);
const Error& ErrFingerprintMismatch();  // "fingerprint check failed"

// CRC-32 (IEEE 802.3), as FINGERPRINT uses before its XOR.
uint32_t Crc32(std::span<const uint8_t> bytes);

}  // namespace brindlex::stun
