/*
 * Converts DNS messages between wire bytes and the DnsMessage struct. Encoding appends the header,
 * then the questions and the three record sections in wire order. Decoding runs a Reader over the
 * bytes; its position moves past each field as it is read, so the calls must follow the wire
 * order, and the first malformed field fails the whole message. Compressed names are understood
 * when read, but names are written in full.
 */
#include "core/stun/mdns_packet.h"

#include <strings.h>

#include "core/stun/message.h"

namespace brindlex::stun {

namespace {

constexpr size_t kDnsHeaderSize = 12;
constexpr size_t kMaxNameSize = 255;

Error Malformed(const std::string& what) { return NewError("malformed DNS message: " + what); }

// Writes a dotted name as length-prefixed labels and a closing zero: "a.local" becomes 1, "a", 5,
// "local", 0. On failure out may already hold part of the name, so the caller must drop the
// buffer.
Error AppendName(std::vector<uint8_t>& out, std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  // The wire form is two bytes longer than the text: "a.local" has 7 characters and takes 9 bytes.
  // So the longest accepted text is 253 characters.
  if (name.size() + 2 > kMaxNameSize) return NewError("DNS name is too long");
  while (!name.empty()) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return NewError("DNS label is empty or too long");
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
  return {};
}

void AppendU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  Result<uint16_t> U16() {
    // pos_ never passes the end, so the unsigned subtraction cannot wrap around.
    if (bytes_.size() - pos_ < 2) return Fail(Malformed("truncated"));
    pos_ += 2;
    return ReadU16(bytes_.data() + pos_ - 2);
  }
  Result<uint32_t> U32() {
    if (bytes_.size() - pos_ < 4) return Fail(Malformed("truncated"));
    pos_ += 4;
    return ReadU32(bytes_.data() + pos_ - 4);
  }

  // Follows compression pointers, each of which must point before the
  // label that holds it, so every walk ends.
  Result<std::string> Name() {
    std::string name;
    size_t pos = pos_;
    bool jumped = false;
    for (;;) {
      if (pos >= bytes_.size()) return Fail(Malformed("truncated name"));
      const uint8_t len = bytes_[pos];
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= bytes_.size()) return Fail(Malformed("truncated pointer"));
        // The low six bits and the next byte form an offset from the message start: C0 0C gives
        // 12, the first byte after the header.
        const size_t target = (size_t{len} & 0x3F) << 8 | bytes_[pos + 1];
        if (target >= pos) return Fail(Malformed("forward compression pointer"));
        // Reading resumes after the first pointer, not after the place it leads to; later jumps
        // leave pos_ alone.
        if (!jumped) pos_ = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      if (len & 0xC0) return Fail(Malformed("unknown label type"));
      if (len == 0) {
        if (!jumped) pos_ = pos + 1;
        return name;
      }
      if (bytes_.size() - pos - 1 < len) return Fail(Malformed("truncated label"));
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(bytes_.data() + pos + 1), len);
      // This limit also ends walks that come back to the same labels. A one-byte label at 12
      // followed by a pointer at 14 back to 12 adds to the name each round until it exceeds 255.
      if (name.size() > kMaxNameSize) return Fail(Malformed("name too long"));
      pos += 1 + len;
    }
  }

  Result<std::vector<uint8_t>> Bytes(size_t n) {
    if (bytes_.size() - pos_ < n) return Fail(Malformed("truncated record data"));
    std::vector<uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                             bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

Result<DnsRecord> ReadRecord(Reader& r) {
  DnsRecord rec;
  auto name = r.Name();
  if (!name) return Fail(name.error());
  rec.name = std::move(*name);
  auto type = r.U16();
  // Each step reads only if the one before succeeded and otherwise passes its error on, so
  // checking length covers the four fields.
  auto cls = type ? r.U16() : type;
  auto ttl = cls ? r.U32() : Result<uint32_t>(Fail(cls.error()));
  auto length = ttl ? r.U16() : Result<uint16_t>(Fail(ttl.error()));
  if (!length) return Fail(length.error());
  auto rdata = r.Bytes(*length);
  if (!rdata) return Fail(rdata.error());
  rec.type = *type;
  rec.cls = *cls;
  rec.ttl_s = *ttl;
  rec.rdata = std::move(*rdata);
  return rec;
}

}  // namespace

Result<std::vector<uint8_t>> EncodeDns(const DnsMessage& message) {
  std::vector<uint8_t> out;
  out.reserve(512);
  AppendU16(out, message.id);
  AppendU16(out, message.flags);
  for (size_t count : {message.questions.size(), message.answers.size(), message.authorities.size(),
                       message.additionals.size()}) {
    AppendU16(out, static_cast<uint16_t>(count));
  }
  for (const DnsQuestion& q : message.questions) {
    if (Error err = AppendName(out, q.name)) return Fail(err);
    AppendU16(out, q.type);
    AppendU16(out, q.cls);
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const DnsRecord& rec : *section) {
      if (Error err = AppendName(out, rec.name)) return Fail(err);
      AppendU16(out, rec.type);
      AppendU16(out, rec.cls);
      AppendU16(out, static_cast<uint16_t>(rec.ttl_s >> 16));
      AppendU16(out, static_cast<uint16_t>(rec.ttl_s));
      AppendU16(out, static_cast<uint16_t>(rec.rdata.size()));
      out.insert(out.end(), rec.rdata.begin(), rec.rdata.end());
    }
  }
  return out;
}

Result<DnsMessage> DecodeDns(std::span<const uint8_t> bytes) {
  if (bytes.size() < kDnsHeaderSize) return Fail(Malformed("shorter than the header"));
  Reader r(bytes);
  DnsMessage m;
  // The size check above covers these six 16-bit reads, 12 bytes in total, so they are
  // dereferenced directly.
  m.id = *r.U16();
  m.flags = *r.U16();
  uint16_t counts[4];
  for (uint16_t& c : counts) c = *r.U16();
  for (uint16_t i = 0; i < counts[0]; ++i) {
    DnsQuestion q;
    auto name = r.Name();
    if (!name) return Fail(name.error());
    auto type = r.U16();
    if (!type) return Fail(type.error());
    auto cls = r.U16();
    if (!cls) return Fail(cls.error());
    m.questions.push_back({std::move(*name), *type, *cls});
  }
  std::vector<DnsRecord>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    // The count is only the sender's claim: nothing is reserved for it, and a count larger than
    // the data fails on a truncated read.
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = ReadRecord(r);
      if (!rec) return Fail(rec.error());
      sections[s]->push_back(std::move(*rec));
    }
  }
  return m;
}

bool DnsNameEqual(std::string_view a, std::string_view b) {
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  // Views need not end in a zero byte, so equal sizes are required first and then bound the
  // comparison.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brindlex::stun
