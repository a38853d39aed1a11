// Binary-to-text encodings with fixed, strict rules.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::encoding {

// Standard base64 alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);

// The length of Base64Encode(bytes) for bytes of this length.
constexpr size_t Base64EncodedSize(size_t byte_count) { return (byte_count + 2) / 3 * 4; }

// Base64Encode into out, which has room for Base64EncodedSize(bytes.size())
// characters; no terminator is written.
void Base64EncodeTo(std::string_view bytes, char* out);

// The inverse of Base64Encode and nothing else: padding required, no white
// space or line breaks, and unused trailing bits must be zero, so every byte
// string has exactly one accepted text. Fails with
// "illegal base64 data at input byte N".
Result<std::string> Base64DecodeStrict(std::string_view text);

// RFC 4648 base32 in lower case without padding (16 bytes give 26 characters).
std::string Base32EncodeLower(std::string_view bytes);

// Two lower-case hexadecimal digits per byte.
std::string HexLower(std::string_view bytes);

}  // namespace brindlex::encoding
