/*
 * Builds and parses STUN messages around one byte buffer plus an index of attribute offsets into
 * it. The constructor writes the header, and Add appends an attribute, indexes it and refreshes
 * the header length, so the buffer is up to date after each call. Decode checks the header first,
 * then walks the attributes to build the same index, which Get, Contains and Value read.
 */
#include "core/stun/message.h"

#include <openssl/rand.h>

#include <cstring>


namespace brindlex::stun {

namespace {

Error DecodeFailure(const std::string& what) { return NewError("failed to decode STUN message: " + what); }

}  // namespace

// Method bits 0-3 stay in place, bits 4-6 move up one and bits 7-11 move up two, leaving gaps at
// bits 4 and 8 for the two class bits. Allocate (3) with an error response (3) gives 0x003 | 0x010
// | 0x100 = 0x0113.
uint16_t MessageType::Value() const {
  const auto m = static_cast<uint16_t>(method);
  const auto c = static_cast<uint16_t>(cls);
  return static_cast<uint16_t>((m & 0x000F) | (m & 0x0070) << 1 | (m & 0x0F80) << 2 | (c & 1) << 4 | (c & 2) << 7);
}

// Undoes Value(): 0x0113 gives method 3 and class 1 | 2 = 3. A method without an enumerator is
// kept as its number, so unknown methods still decode.
MessageType MessageType::FromValue(uint16_t value) {
  const uint16_t m = (value & 0x000F) | (value & 0x00E0) >> 1 | (value & 0x3E00) >> 2;
  const uint16_t c = (value >> 4 & 1) | (value >> 7 & 2);
  return MessageType{static_cast<Method>(m), static_cast<Class>(c)};
}

std::string MethodName(Method method) {
  switch (method) {
    case Method::kBinding: return "Binding";
    case Method::kAllocate: return "Allocate";
    case Method::kRefresh: return "Refresh";
    case Method::kSend: return "Send";
    case Method::kData: return "Data";
    case Method::kCreatePermission: return "CreatePermission";
    case Method::kChannelBind: return "ChannelBind";
  }
  // Reached for methods without an enumerator, which FromValue can produce; 0x00A prints as "0xa".
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(method));
  return buf;
}

std::string ClassName(Class cls) {
  switch (cls) {
    case Class::kRequest: return "request";
    case Class::kIndication: return "indication";
    case Class::kSuccessResponse: return "success response";
    case Class::kErrorResponse: return "error response";
  }
  return "unknown class";
}

Result<TransactionId> NewTransactionId() {
  TransactionId id;
  // RAND_bytes reports success only as 1. The array is uninitialized until then, so it must not be
  // returned on any other result.
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    return Fail(NewError("failed to read the secure random source"));
  }
  return id;
}

const Error& ErrAttributeNotFound() {
  // Created on the first call and never destroyed, so the reference stays valid even during static
  // destruction at exit.
  static const Error& e = *new Error(NewError("attribute not found"));
  return e;
}

const Error& ErrAttributeSizeInvalid() {
  static const Error& e = *new Error(NewError("attribute size is invalid"));
  return e;
}

// The size test must come first, since the cookie is read from bytes 4 to 7. The length field and
// leading bits are not looked at, so Decode may still refuse what passes here.
bool IsMessage(std::span<const uint8_t> bytes) {
  return bytes.size() >= kHeaderSize && ReadU32(bytes.data() + 4) == kMagicCookie;
}

Message::Message(MessageType type, const TransactionId& id) : type_(type), transaction_id_(id) {
  bytes_.reserve(128);
  bytes_.resize(kHeaderSize);
  PutU16(bytes_.data(), type.Value());
  PutU32(bytes_.data() + 4, kMagicCookie);
  std::memcpy(bytes_.data() + 8, id.data(), id.size());
  SetLength(0);
}

Result<Message> Message::Decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return Fail(DecodeFailure("shorter than the header"));
  const uint16_t type = ReadU16(bytes.data());
  if (type & 0xC000) return Fail(DecodeFailure("leading bits are not zero"));
  if (ReadU32(bytes.data() + 4) != kMagicCookie) return Fail(DecodeFailure("bad magic cookie"));
  const size_t length = ReadU16(bytes.data() + 2);
  if (length % 4 != 0) return Fail(DecodeFailure("length is not a multiple of 4"));
  // The length field excludes the header, so a buffer must be exactly 20 bytes longer than it
  // says.
  if (kHeaderSize + length != bytes.size()) return Fail(DecodeFailure("length does not match the buffer"));

  Message m;
  m.type_ = MessageType::FromValue(type);
  std::memcpy(m.transaction_id_.data(), bytes.data() + 8, m.transaction_id_.size());
  m.bytes_.assign(bytes.begin(), bytes.end());
  size_t pos = kHeaderSize;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) return Fail(DecodeFailure("truncated attribute header"));
    const uint16_t attr_type = ReadU16(bytes.data() + pos);
    const uint16_t attr_length = ReadU16(bytes.data() + pos + 2);
    // Rounds up to a multiple of 4, so 5 becomes 8. The sum is done in size_t, where a length of
    // 65535 does not wrap.
    const size_t padded = (size_t{attr_length} + 3) & ~size_t{3};
    // Comparing against what is left keeps pos within the buffer, which the subtractions in the
    // next pass rely on.
    if (bytes.size() - pos - 4 < padded) return Fail(DecodeFailure("attribute runs past the end"));
    m.attributes_.push_back(RawAttribute{attr_type, static_cast<uint32_t>(pos + 4), attr_length});
    pos += 4 + padded;
  }
  return m;
}

void Message::SetLength(size_t body_length) { PutU16(bytes_.data() + 2, static_cast<uint16_t>(body_length)); }

void Message::Add(uint16_t type, std::span<const uint8_t> value) {
  const size_t start = bytes_.size();
  const size_t padded = (value.size() + 3) & ~size_t{3};
  // Fills header, value and padding with the padding byte; the writes below then overwrite all but
  // the padding. A 5-byte value adds 12 bytes and leaves 3 of padding.
  bytes_.resize(start + 4 + padded, padding_byte_);
  PutU16(bytes_.data() + start, type);
  PutU16(bytes_.data() + start + 2, static_cast<uint16_t>(value.size()));
  if (!value.empty()) std::memcpy(bytes_.data() + start + 4, value.data(), value.size());
  attributes_.push_back(RawAttribute{type, static_cast<uint32_t>(start + 4), static_cast<uint16_t>(value.size())});
  SetLength(bytes_.size() - kHeaderSize);
}

void Message::Add(uint16_t type, std::string_view value) {
  Add(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

// A zero-length attribute counts as present, because Get returns an empty span for it rather than
// nullopt.
bool Message::Contains(uint16_t type) const { return Get(type).has_value(); }

std::optional<std::span<const uint8_t>> Message::Get(uint16_t type) const {
  for (const RawAttribute& attr : attributes_) {
    if (attr.type == type) return Value(attr);
  }
  return std::nullopt;
}

// Does no check of its own: attr must come from this message's index, whose ranges Decode and Add
// keep inside the buffer.
std::span<const uint8_t> Message::Value(const RawAttribute& attr) const {
  return std::span<const uint8_t>(bytes_).subspan(attr.offset, attr.length);
}

}  // namespace brindlex::stun
