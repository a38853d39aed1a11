#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace brindlex::selfupdate {

// A SHA-256 digest taken over bytes as they stream past, read out once as
// lower-case hex.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view bytes);
  std::string HexDigest();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
};

}  // namespace brindlex::selfupdate
