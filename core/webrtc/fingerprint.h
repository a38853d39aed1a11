// Certificate fingerprints as session descriptions carry them
// ("a=fingerprint:sha-256 AB:CD:..."): parsing, computing and matching.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::webrtc {

struct Fingerprint {
  std::string algorithm;  // lower case: "sha-1", "sha-256", "sha-384", "sha-512"
  std::string value;      // upper-case hex pairs joined by ':'

  // "sha-256 AB:CD:...", the attribute's value.
  std::string ToAttribute() const;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// Parses an attribute value "<hash> <hex pairs>". The hash name is matched
// without regard to case and must be one of the four above; the value must
// have the hash's length. Hex digits of either case are accepted and kept
// in upper case.
Result<Fingerprint> ParseFingerprint(std::string_view attribute_value);

// The fingerprint of cert (its DER encoding) under algorithm.
Result<Fingerprint> FingerprintOf(X509* cert, std::string_view algorithm);

// Whether cert's digest under expected.algorithm equals expected.value.
bool FingerprintMatches(X509* cert, const Fingerprint& expected);

}  // namespace brindlex::webrtc
