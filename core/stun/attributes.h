// Typed STUN, ICE and TURN attributes over a Message.
//
// Getters read the first attribute of the type; a missing one is
// ErrAttributeNotFound(), a value of the wrong size ErrAttributeSizeInvalid().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/net/addr.h"
#include "core/stun/message.h"

namespace brindlex::stun {

// USERNAME, REALM, NONCE, SOFTWARE and other text attributes.
void AddText(Message& m, uint16_t type, std::string_view text);
Result<std::string> GetText(const Message& m, uint16_t type);

// Raw value of any attribute (DATA, for instance).
Result<std::vector<uint8_t>> GetBytes(const Message& m, uint16_t type);

// The first USERNAME must equal expected byte for byte; otherwise
// "username mismatch expected(<hex>) actual(<hex>)", which wraps
// ErrUsernameMismatch(). No USERNAME is ErrAttributeNotFound().
Error AssertUsername(const Message& m, std::string_view expected);
const Error& ErrUsernameMismatch();

// An IP address (4 or 16 bytes) and a port.
struct AddressValue {
  std::vector<uint8_t> ip;
  uint16_t port = 0;
  friend bool operator==(const AddressValue&, const AddressValue&) = default;
};

// Conversions to and from transport addresses (the zone is not carried).
net::Addr ToNetAddr(const AddressValue& value, net::Protocol protocol = net::Protocol::kUDP);
AddressValue FromNetAddr(const net::Addr& addr);

// XOR-MAPPED-ADDRESS, XOR-RELAYED-ADDRESS, XOR-PEER-ADDRESS: the address
// XORed with the cookie (and the transaction id for IPv6).
void AddXorAddress(Message& m, uint16_t type, const AddressValue& address);
Result<AddressValue> GetXorAddress(const Message& m, uint16_t type);

// ERROR-CODE: a class and number (300..699) and a reason phrase.
struct ErrorCodeValue {
  int code = 0;
  std::string reason;
};
void AddErrorCode(Message& m, const ErrorCodeValue& value);
Result<ErrorCodeValue> GetErrorCode(const Message& m);

// 4-byte unsigned attributes: LIFETIME (seconds), PRIORITY.
void AddU32(Message& m, uint16_t type, uint32_t value);
Result<uint32_t> GetU32(const Message& m, uint16_t type);

// CHANNEL-NUMBER: the number, then two reserved zero bytes.
void AddChannelNumber(Message& m, uint16_t channel);
Result<uint16_t> GetChannelNumber(const Message& m);

// REQUESTED-TRANSPORT: the IP protocol number (17 for UDP), then three
// reserved zero bytes.
inline constexpr uint8_t kProtoUDP = 17;
void AddRequestedTransport(Message& m, uint8_t protocol);
Result<uint8_t> GetRequestedTransport(const Message& m);

// ICE roles and the ICE-CONTROLLING / ICE-CONTROLLED attributes.
enum class Role : uint8_t { kControlling = 0, kControlled = 1 };
// "controlling", "controlled", any other value "unknown".
std::string RoleText(Role role);
// Exactly "controlling" or "controlled"; else "unknown role \"<text>\"".
Result<Role> ParseRole(std::string_view text);
const Error& ErrUnknownRole();

struct AttrControl {
  Role role = Role::kControlling;
  uint64_t tie_breaker = 0;

  // ICE-CONTROLLING for the controlling role, ICE-CONTROLLED otherwise.
  void AddTo(Message& m) const;
  // ICE-CONTROLLING first, then ICE-CONTROLLED; the value must be 8 bytes.
  static Result<AttrControl> GetFrom(const Message& m);
};

// PRIORITY (4 bytes) and USE-CANDIDATE (empty).
struct PriorityAttr {
  uint32_t value = 0;
  void AddTo(Message& m) const { AddU32(m, kAttrPriority, value); }
  static Result<PriorityAttr> GetFrom(const Message& m);
};
struct UseCandidateAttr {
  void AddTo(Message& m) const { m.Add(kAttrUseCandidate, std::string_view()); }
  static bool IsSet(const Message& m) { return m.Contains(kAttrUseCandidate); }
};

// The nomination attribute: a zero byte, then the low 24 bits of the value.
// Reading takes bytes 1..3 of a value of at least 4 bytes.
struct NominationAttribute {
  uint32_t value = 0;
  void AddToWithType(Message& m, uint16_t type) const;
  static Result<NominationAttribute> GetFromWithType(const Message& m, uint16_t type);
};
struct NominationSetter {
  uint32_t value = 0;
  uint16_t attr_type = kAttrNomination;
  void AddTo(Message& m) const { NominationAttribute{value}.AddToWithType(m, attr_type); }
};

}  // namespace brindlex::stun
