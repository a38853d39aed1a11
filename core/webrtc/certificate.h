// The DTLS identity of one peer connection: an ECDSA P-256 key and a
// self-signed certificate made at run time, never stored. The remote side
// trusts it through the fingerprint in the session description.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "core/base/error.h"
#include "core/webrtc/fingerprint.h"

namespace brindlex::webrtc {

// Immutable once made; shared between threads freely.
class Certificate {
 public:
  // A new key pair and a certificate valid from a day ago for 30 days.
  static Result<std::shared_ptr<const Certificate>> Generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* x509() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  // The sha-256 fingerprint written into local descriptions.
  const Fingerprint& fingerprint() const { return fingerprint_; }

 private:
  Certificate(EVP_PKEY* key, X509* cert, Fingerprint fingerprint)
      : key_(key), cert_(cert), fingerprint_(std::move(fingerprint)) {}
  EVP_PKEY* key_;
  X509* cert_;
  Fingerprint fingerprint_;
};

}  // namespace brindlex::webrtc
