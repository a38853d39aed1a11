// IP address prefixes ("198.51.100.0/24", "2001:db8::/32").
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::protocol {

struct AddressPrefix {
  int family = 0;                     // AF_INET or AF_INET6
  std::array<uint8_t, 16> address{};  // IPv4 uses the first 4 bytes
  int bits = 0;
  std::string text;  // as parsed

  // Reads "<address>/<bits>" with bits a decimal from 0 to 32 (IPv4) or 128
  // (IPv6), without sign or leading zeros.
  static Result<AddressPrefix> Parse(std::string_view text);

  // Whether address (4 bytes for IPv4, 16 for IPv6) lies in the prefix. An
  // address of the other family never does, IPv4-mapped IPv6 included.
  bool Contains(std::span<const uint8_t> address) const;
};

}  // namespace brindlex::protocol
