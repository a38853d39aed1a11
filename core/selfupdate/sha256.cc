/*
 * Feeds chunks of bytes to an OpenSSL digest context and turns the result into hex, with a failed
 * allocation showing up as an empty string from HexDigest and not as an error.
 */
#include "core/selfupdate/sha256.h"

namespace brindlex::selfupdate {

Sha256::Sha256() : md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (md_ != nullptr) EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
}

void Sha256::Update(std::string_view bytes) {
  if (md_ != nullptr) EVP_DigestUpdate(md_.get(), bytes.data(), bytes.size());
}

std::string Sha256::HexDigest() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (md_ == nullptr || EVP_DigestFinal_ex(md_.get(), digest, &length) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0x3f gives 3, then f.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace brindlex::selfupdate
