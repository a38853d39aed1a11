#include "core/http/internal/base64.h"

#include <openssl/evp.h>

namespace brindlex::http::internal {

std::string Base64(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  // Chunks are at most 32768 bytes, far below the int limit of the call.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

}  // namespace brindlex::http::internal
