/*
 * Reduces a list of strings, or an ICE server URL broken into normalized parts, to a hex digest,
 * so equal inputs give equal keys.
 */
#include "core/nativep2p/service_reference.h"

#include <openssl/evp.h>

#include "core/base/strings.h"
#include "core/stun/uri.h"

namespace brindlex::nativep2p {

std::string stableReference(const std::vector<std::string>& parts) {
  std::string text;
  // The length prefix keeps the part boundaries in the hash: "ab", "c" gives "2:ab1:c" while "a",
  // "bc" gives "1:a2:bc".
  for (const std::string& part : parts) text += std::to_string(part.size()) + ":" + part;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string iceServiceReference(std::string_view url) {
  auto uri = stun::ParseURI(url);
  if (!uri) return {};
  // Indexed by the numeric value of the URI's scheme, so the order must follow that enum.
  static constexpr const char* kSchemes[] = {"stun", "stuns", "turn", "turns"};
  return stableReference({kSchemes[static_cast<int>(uri->scheme)], AsciiLower(uri->host), std::to_string(uri->port),
                          uri->transport == stun::Transport::kTCP ? "tcp" : "udp"});
}

}  // namespace brindlex::nativep2p
