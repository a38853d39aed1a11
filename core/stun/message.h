// STUN messages (RFC 8489): the 20-byte header, the transaction id and the
// attribute list kept in wire order.
//
// A Message holds its wire form and an index of its attributes, so adding an
// attribute appends to the bytes and integrity checks hash exactly what was
// sent or received. Values read through Get/Value point into the message and
// live as long as it is unchanged. A Message is a value: not thread-safe,
// copyable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace brindlex::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

enum class Method : uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kData = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
};

enum class Class : uint8_t { kRequest = 0, kIndication = 1, kSuccessResponse = 2, kErrorResponse = 3 };

struct MessageType {
  Method method = Method::kBinding;
  Class cls = Class::kRequest;

  // The 14-bit wire value with the class bits interleaved into the method.
  uint16_t Value() const;
  static MessageType FromValue(uint16_t value);
  friend bool operator==(const MessageType&, const MessageType&) = default;
};

// Names as logs print them: "Binding", "Allocate"... and "request",
// "indication", "success response", "error response".
std::string MethodName(Method method);
std::string ClassName(Class cls);

using TransactionId = std::array<uint8_t, 12>;

// 96 bits from the system's secure random source; fails only when that
// source does.
Result<TransactionId> NewTransactionId();

// Attribute types this system reads or writes.
enum AttrType : uint16_t {
  kAttrMappedAddress = 0x0001,
  kAttrUsername = 0x0006,
  kAttrMessageIntegrity = 0x0008,
  kAttrErrorCode = 0x0009,
  kAttrUnknownAttributes = 0x000A,
  kAttrChannelNumber = 0x000C,
  kAttrLifetime = 0x000D,
  kAttrXorPeerAddress = 0x0012,
  kAttrData = 0x0013,
  kAttrRealm = 0x0014,
  kAttrNonce = 0x0015,
  kAttrXorRelayedAddress = 0x0016,
  kAttrRequestedTransport = 0x0019,
  kAttrXorMappedAddress = 0x0020,
  kAttrPriority = 0x0024,
  kAttrUseCandidate = 0x0025,
  kAttrSoftware = 0x8022,
  kAttrFingerprint = 0x8028,
  kAttrIceControlled = 0x8029,
  kAttrIceControlling = 0x802A,
  kAttrNomination = 0xC001,
};

// One attribute as found on the wire: its type and where its value lies in
// the message's bytes.
struct RawAttribute {
  uint16_t type = 0;
  uint32_t offset = 0;  // of the value, from the start of the message
  uint16_t length = 0;  // of the value, without padding
};

// The STUN layer's own failures, tested by identity.
const Error& ErrAttributeNotFound();     // "attribute not found"
const Error& ErrAttributeSizeInvalid();  // "attribute size is invalid"

// Whether bytes look like a STUN message: at least a header, with the magic
// cookie in place. Cheap; used to tell STUN from application data.
bool IsMessage(std::span<const uint8_t> bytes);

class Message {
 public:
  // A header-only message.
  Message(MessageType type, const TransactionId& id);

  // Parses one whole message. Fails on a short buffer, a bad cookie or
  // leading bits, a length that is not a multiple of 4 or disagrees with the
  // buffer, and an attribute running past the end. Trailing bytes beyond
  // the header's length are refused.
  static Result<Message> Decode(std::span<const uint8_t> bytes);

  MessageType type() const { return type_; }
  const TransactionId& transaction_id() const { return transaction_id_; }
  const std::vector<RawAttribute>& attributes() const { return attributes_; }
  // The wire form, header length kept up to date.
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  // Appends an attribute, padded to 4 bytes with the padding byte.
  void Add(uint16_t type, std::span<const uint8_t> value);
  void Add(uint16_t type, std::string_view value);
  // Whether an attribute of this type is present.
  bool Contains(uint16_t type) const;
  // The value of the first attribute of this type.
  std::optional<std::span<const uint8_t>> Get(uint16_t type) const;
  std::span<const uint8_t> Value(const RawAttribute& attr) const;

  // Padding content is ignored on reading; 0 unless a peer's exact bytes are
  // to be reproduced.
  void set_padding_byte(uint8_t value) { padding_byte_ = value; }

 private:
  Message() = default;
  void SetLength(size_t body_length);

  MessageType type_;
  TransactionId transaction_id_{};
  std::vector<RawAttribute> attributes_;
  std::vector<uint8_t> bytes_;
  uint8_t padding_byte_ = 0;
};

// Big-endian helpers shared by the codecs of this module.
inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  PutU16(p, static_cast<uint16_t>(v >> 16));
  PutU16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace brindlex::stun
