/*
 * Makes a fresh P-256 key and a self-signed certificate for it, and bundles both with their
 * sha-256 fingerprint. Generate owns the raw OpenSSL objects until the Certificate is constructed,
 * so each earlier failure frees what exists by then. SelfSign chains its steps through one flag:
 * after a failure the later ones are skipped and the certificate is freed in one place.
 */
#include "core/webrtc/certificate.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

namespace brindlex::webrtc {

namespace {

constexpr long kValidSeconds = 30L * 24 * 3600;
constexpr long kBackdateSeconds = 24L * 3600;

Error MakeFailure(const char* what) { return NewError(std::string("certificate: cannot ") + what); }

// Signs a fresh certificate for key; null on failure.
X509* SelfSign(EVP_PKEY* key) {
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  // X.509 counts versions from zero, so 2 means version 3.
  bool ok = X509_set_version(cert, 2) == 1;
  unsigned char serial[8];
  ok = ok && RAND_bytes(serial, sizeof serial) == 1;
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
  ok = ok && bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  // Starting a day back keeps the certificate valid for a peer whose clock runs slow by less than
  // that.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -kBackdateSeconds) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert), kValidSeconds) != nullptr;
  // The name belongs to the certificate and must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("brindlex"), -1, -1, 0) == 1;
  ok = ok && X509_set_issuer_name(cert, name) == 1;
  ok = ok && X509_set_pubkey(cert, key) == 1;
  // Signing comes last because the signature covers every field set above. It returns the
  // signature's length, hence the test for more than zero.
  ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

}  // namespace

Result<std::shared_ptr<const Certificate>> Certificate::Generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return Fail(MakeFailure("generate the key"));
  X509* cert = SelfSign(key);
  if (cert == nullptr) {
    EVP_PKEY_free(key);
    return Fail(MakeFailure("sign the certificate"));
  }
  auto fingerprint = FingerprintOf(cert, "sha-256");
  if (!fingerprint) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return Fail(fingerprint.error());
  }
  return std::shared_ptr<const Certificate>(new Certificate(key, cert, std::move(*fingerprint)));
}

Certificate::~Certificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

}  // namespace brindlex::webrtc
