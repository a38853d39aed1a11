#include "core/protocol/address_prefix.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace brindlex::protocol {

namespace {

Error PrefixError(std::string_view text, std::string_view reason) {
  return NewError("parse prefix \"" + std::string(text) + "\": " + std::string(reason));
}

}  // namespace

Result<AddressPrefix> AddressPrefix::Parse(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Fail(PrefixError(text, "no '/'"));
  const std::string address(text.substr(0, slash));
  const std::string_view bits_text = text.substr(slash + 1);

  AddressPrefix prefix;
  prefix.text.assign(text);
  int max_bits = 0;
  if (inet_pton(AF_INET, address.c_str(), prefix.address.data()) == 1) {
    prefix.family = AF_INET;
    max_bits = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), prefix.address.data()) == 1) {
    prefix.family = AF_INET6;
    max_bits = 128;
  } else {
    return Fail(PrefixError(text, "bad address"));
  }

  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return Fail(PrefixError(text, "bad bits"));
  }
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return Fail(PrefixError(text, "bad bits"));
    bits = bits * 10 + (c - '0');
  }
  if (bits > max_bits) return Fail(PrefixError(text, "prefix length out of range"));
  prefix.bits = bits;
  return prefix;
}

bool AddressPrefix::Contains(std::span<const uint8_t> address) const {
  const size_t size = family == AF_INET ? 4 : 16;
  if (family == 0 || address.size() != size) return false;
  const int whole_bytes = bits / 8;
  for (int i = 0; i < whole_bytes; ++i) {
    if (address[i] != this->address[i]) return false;
  }
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (address[whole_bytes] & mask) == (this->address[whole_bytes] & mask);
}

}  // namespace brindlex::protocol
