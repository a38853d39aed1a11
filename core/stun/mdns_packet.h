// The DNS message form that multicast DNS (RFC 6762) uses: header, questions
// and resource records, with name compression read but never written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace brindlex::stun {

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeAAAA = 28;
inline constexpr uint16_t kDnsClassIN = 1;
// The top bit of a question's class asks for a unicast reply; of a record's
// class it tells caches to flush older records.
inline constexpr uint16_t kDnsClassTopBit = 0x8000;
inline constexpr uint16_t kDnsFlagResponse = 0x8000;
inline constexpr uint16_t kDnsFlagAuthoritative = 0x0400;

struct DnsQuestion {
  std::string name;  // dotted, without the final dot
  uint16_t type = 0;
  uint16_t cls = kDnsClassIN;
};

struct DnsRecord {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = kDnsClassIN;
  uint32_t ttl_s = 0;
  std::vector<uint8_t> rdata;
};

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;
};

// Fails for a label over 63 bytes or a name over 255.
Result<std::vector<uint8_t>> EncodeDns(const DnsMessage& message);
// Fails on anything that runs past the end, a compression pointer that does
// not point backwards, or a name over 255 bytes.
Result<DnsMessage> DecodeDns(std::span<const uint8_t> bytes);

// DNS names compare without regard to ASCII case and a final dot.
bool DnsNameEqual(std::string_view a, std::string_view b);

}  // namespace brindlex::stun
