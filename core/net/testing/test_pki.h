// A certificate authority and a server certificate made in memory at test
// time (P-256, valid for a day), for TLS and DTLS test servers and for coturn.
// Test-only; nothing here is ever written to the repository.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace brindlex::net::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

struct TestPKI {
  TestCert ca;
  TestCert server;  // signed by ca
};

namespace pki_internal {

// BIO_get_mem_data points into memory the BIO owns, so the text is copied into pem before
// BIO_free.
inline std::string ToPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, len);
  BIO_free(bio);
  return pem;
}

inline std::string ToPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase the key is written as unencrypted PEM, which a server can
  // load without a prompt.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, len);
  BIO_free(bio);
  return pem;
}

// value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// X509_add_ext stores a copy, so the extension made here is freed.
inline void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns a certificate the caller owns, still without issuer, extensions and signature; those
// must follow in that order.
inline X509* NewCert(EVP_PKEY* key, const std::string& common_name, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour back tolerates clock differences: made at 12:00, the certificate is valid
  // from 11:00 until 12:00 the next day.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  return cert;
}

}  // namespace pki_internal

// A fresh CA and a server certificate for the given DNS names and IP
// addresses (subject alternative names).
inline TestPKI MakeTestPKI(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  using namespace pki_internal;
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = NewCert(ca_key, "brindlex test CA", 1);
  // Issuer and subject are the same name and the key signs itself, which makes this a self-signed
  // root.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the extensions; adding one afterwards would
  // invalidate it.
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* server = NewCert(key, dns_names.empty() ? "server" : dns_names.front(), 2);
  // Chain building matches this name against the CA's subject, so it must be the same name, and
  // the CA's key must sign below.
  X509_set_issuer_name(server, X509_get_subject_name(ca));
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExtension(server, ca, NID_subject_alt_name, san);
  AddExtension(server, ca, NID_basic_constraints, "CA:FALSE");
  AddExtension(server, ca, NID_ext_key_usage, "serverAuth");
  X509_sign(server, ca_key, EVP_sha256());

  TestPKI pki{{ToPEM(ca), ToPEM(ca_key)}, {ToPEM(server), ToPEM(key)}};
  X509_free(server);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return pki;
}

}  // namespace brindlex::net::testing
