/*
 * Converts typed attribute values to and from the raw bytes held by a Message. Writers lay a value
 * out in network byte order in a local buffer and append it with Add, while getters fetch the
 * bytes through Find, so a missing attribute gives the same error from all of them. Each binary
 * getter checks the length before it reads a byte, and text and raw values are copied out at
 * whatever length they have. The XOR address functions also mix in the message's cookie and
 * transaction id, so an IPv6 address decodes correctly only from a message with the id it was
 * written under.
 */
#include "core/stun/attributes.h"

#include <fmt/format.h>

#include <cstring>

#include "core/base/encoding.h"

namespace brindlex::stun {

namespace {

Result<std::span<const uint8_t>> Find(const Message& m, uint16_t type) {
  auto value = m.Get(type);
  if (!value) return Fail(ErrAttributeNotFound());
  return *value;
}

// A missing attribute passes through with Find's own error, because the size is compared only when
// a value exists. Callers therefore need one check, after which exactly `size` bytes can be read.
Result<std::span<const uint8_t>> FindSized(const Message& m, uint16_t type, size_t size) {
  auto value = Find(m, type);
  if (value && value->size() != size) return Fail(ErrAttributeSizeInvalid());
  return value;
}

}  // namespace

void AddText(Message& m, uint16_t type, std::string_view text) { m.Add(type, text); }

Result<std::string> GetText(const Message& m, uint16_t type) {
  auto value = Find(m, type);
  if (!value) return Fail(value.error());
  return std::string(value->begin(), value->end());
}

Result<std::vector<uint8_t>> GetBytes(const Message& m, uint16_t type) {
  auto value = Find(m, type);
  if (!value) return Fail(value.error());
  return std::vector<uint8_t>(value->begin(), value->end());
}

const Error& ErrUsernameMismatch() {
  // The object is allocated once and never freed, so the reference stays valid even while other
  // statics are being destroyed at exit.
  static const Error& e = *new Error(NewError("username mismatch"));
  return e;
}

Error AssertUsername(const Message& m, std::string_view expected) {
  auto actual = GetText(m, kAttrUsername);
  if (!actual) return actual.error();
  if (*actual == expected) return {};
  // Hex keeps unprintable bytes of a received username out of the error text. Attaching the cause
  // lets callers match the error with Is() although its text varies.
  return WithCause(fmt::format("{} expected({}) actual({})", ErrUsernameMismatch().text(),
                               encoding::HexLower(expected), encoding::HexLower(*actual)),
                   ErrUsernameMismatch());
}

namespace {

// The XOR mask of an address family: the cookie, then for IPv6 the
// transaction id.
std::array<uint8_t, 16> XorMask(const Message& m) {
  std::array<uint8_t, 16> mask{};
  PutU32(mask.data(), kMagicCookie);
  // The 4 cookie bytes and 12 id bytes fill the mask exactly. IPv4 uses only the first 4, so its
  // encoding does not depend on the transaction id.
  std::memcpy(mask.data() + 4, m.transaction_id().data(), 12);
  return mask;
}

}  // namespace

net::Addr ToNetAddr(const AddressValue& value, net::Protocol protocol) {
  return net::Addr{protocol, net::IPAddr::FromBytes(value.ip).Unmap(), value.port};
}

AddressValue FromNetAddr(const net::Addr& addr) {
  auto bytes = addr.ip.bytes();
  return AddressValue{std::vector<uint8_t>(bytes.begin(), bytes.end()), addr.port};
}

void AddXorAddress(Message& m, uint16_t type, const AddressValue& address) {
  const auto mask = XorMask(m);
  std::vector<uint8_t> value(4 + address.ip.size());
  // The family follows from the address length alone: 16 bytes gives 0x02, anything else 0x01.
  // Byte 0 stays zero from the vector's initialization.
  value[1] = address.ip.size() == 16 ? 0x02 : 0x01;
  // The port is XORed with the upper half of the cookie. With STUN's 0x2112A442, port 5000
  // (0x1388) is stored as 0x329A.
  PutU16(value.data() + 2, static_cast<uint16_t>(address.port ^ (kMagicCookie >> 16)));
  for (size_t i = 0; i < address.ip.size() && i < 16; ++i) value[4 + i] = address.ip[i] ^ mask[i];
  m.Add(type, value);
}

Result<AddressValue> GetXorAddress(const Message& m, uint16_t type) {
  auto value = Find(m, type);
  if (!value) return Fail(value.error());
  if (value->size() < 4) return Fail(ErrAttributeSizeInvalid());
  const uint8_t family = (*value)[1];
  // An unknown family maps to size 0 and is refused. The exact size check below then guarantees
  // that the loop stays inside both the value and the 16-byte mask.
  const size_t ip_size = family == 0x01 ? 4 : family == 0x02 ? 16 : 0;
  if (ip_size == 0) return Fail(NewError(fmt::format("bad address family {:#04x}", family)));
  if (value->size() != 4 + ip_size) return Fail(ErrAttributeSizeInvalid());
  const auto mask = XorMask(m);
  AddressValue out;
  out.port = static_cast<uint16_t>(ReadU16(value->data() + 2) ^ (kMagicCookie >> 16));
  out.ip.resize(ip_size);
  for (size_t i = 0; i < ip_size; ++i) out.ip[i] = (*value)[4 + i] ^ mask[i];
  return out;
}

void AddErrorCode(Message& m, const ErrorCodeValue& value) {
  std::vector<uint8_t> bytes(4 + value.reason.size());
  // Division binds tighter than the mask, so this is the hundreds digit cut to 3 bits: code 438 is
  // stored as 4 here and 38 in the next byte.
  bytes[2] = static_cast<uint8_t>(value.code / 100 & 0x07);
  bytes[3] = static_cast<uint8_t>(value.code % 100);
  std::memcpy(bytes.data() + 4, value.reason.data(), value.reason.size());
  m.Add(kAttrErrorCode, bytes);
}

Result<ErrorCodeValue> GetErrorCode(const Message& m) {
  auto value = Find(m, kAttrErrorCode);
  if (!value) return Fail(value.error());
  if (value->size() < 4) return Fail(ErrAttributeSizeInvalid());
  ErrorCodeValue out;
  // Only the low 3 bits of byte 2 belong to the class; the bits above them are ignored. Bytes 4
  // and 38 give 438 again.
  out.code = ((*value)[2] & 0x07) * 100 + (*value)[3];
  out.reason.assign(value->begin() + 4, value->end());
  return out;
}

void AddU32(Message& m, uint16_t type, uint32_t value) {
  uint8_t bytes[4];
  PutU32(bytes, value);
  m.Add(type, bytes);
}

Result<uint32_t> GetU32(const Message& m, uint16_t type) {
  auto value = FindSized(m, type, 4);
  if (!value) return Fail(value.error());
  return ReadU32(value->data());
}

void AddChannelNumber(Message& m, uint16_t channel) {
  uint8_t bytes[4] = {};
  PutU16(bytes, channel);
  m.Add(kAttrChannelNumber, bytes);
}

Result<uint16_t> GetChannelNumber(const Message& m) {
  auto value = FindSized(m, kAttrChannelNumber, 4);
  if (!value) return Fail(value.error());
  // Only the first two bytes are used, so the content of the reserved ones does not affect the
  // result.
  return ReadU16(value->data());
}

void AddRequestedTransport(Message& m, uint8_t protocol) {
  const uint8_t bytes[4] = {protocol, 0, 0, 0};
  m.Add(kAttrRequestedTransport, bytes);
}

Result<uint8_t> GetRequestedTransport(const Message& m) {
  auto value = FindSized(m, kAttrRequestedTransport, 4);
  if (!value) return Fail(value.error());
  return (*value)[0];
}

std::string RoleText(Role role) {
  switch (role) {
    case Role::kControlling: return "controlling";
    case Role::kControlled: return "controlled";
  }
  // Reached only when the enum holds a value outside its enumerators, such as one cast from an
  // integer.
  return "unknown";
}

const Error& ErrUnknownRole() {
  static const Error& e = *new Error(NewError("unknown role"));
  return e;
}

Result<Role> ParseRole(std::string_view text) {
  if (text == "controlling") return Role::kControlling;
  if (text == "controlled") return Role::kControlled;
  return Fail(WithCause(fmt::format("{} \"{}\"", ErrUnknownRole().text(), text), ErrUnknownRole()));
}

void AttrControl::AddTo(Message& m) const {
  uint8_t bytes[8];
  // The high half goes first, which makes the 8 bytes one big-endian number: a tie breaker of 9 is
  // seven zero bytes and then 9.
  PutU32(bytes, static_cast<uint32_t>(tie_breaker >> 32));
  PutU32(bytes + 4, static_cast<uint32_t>(tie_breaker));
  m.Add(role == Role::kControlling ? kAttrIceControlling : kAttrIceControlled, bytes);
}

Result<AttrControl> AttrControl::GetFrom(const Message& m) {
  for (auto [type, role] : {std::pair{kAttrIceControlling, Role::kControlling},
                            std::pair{kAttrIceControlled, Role::kControlled}}) {
    // Testing presence first keeps absent and malformed apart. A controlling attribute of the
    // wrong size is reported as such and does not fall through to the controlled one.
    if (!m.Contains(type)) continue;
    auto value = FindSized(m, type, 8);
    if (!value) return Fail(value.error());
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return AttrControl{role, uint64_t{ReadU32(value->data())} << 32 | ReadU32(value->data() + 4)};
  }
  return Fail(ErrAttributeNotFound());
}

Result<PriorityAttr> PriorityAttr::GetFrom(const Message& m) {
  auto value = GetU32(m, kAttrPriority);
  if (!value) return Fail(value.error());
  return PriorityAttr{*value};
}

void NominationAttribute::AddToWithType(Message& m, uint16_t type) const {
  // The mask clears the top byte, so 0x01000005 is written as 00 00 00 05.
  AddU32(m, type, value & 0x00FFFFFF);
}

Result<NominationAttribute> NominationAttribute::GetFromWithType(const Message& m, uint16_t type) {
  auto value = Find(m, type);
  if (!value) return Fail(value.error());
  // This is a minimum, not the exact size FindSized demands, because longer values are accepted
  // and only their first 4 bytes are read.
  if (value->size() < 4) return Fail(ErrAttributeSizeInvalid());
  return NominationAttribute{ReadU32(value->data()) & 0x00FFFFFF};
}

}  // namespace brindlex::stun
