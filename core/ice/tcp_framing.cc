/*
 * Carries packets over a byte stream by putting a 2-byte length in front of each. The reader loops
 * until header and payload are complete, while the writer builds the whole frame first and hands
 * it over in one call.
 */
#include "core/ice/tcp_framing.h"

#include <vector>

#include "core/net/errors.h"

namespace brindlex::ice {
namespace {

Error ReadFull(net::Conn& stream, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = stream.Read(buf.subspan(got));
    if (!n) return n.error();
    // A read of zero bytes before buf is full counts as the end of the stream, even in the middle
    // of a frame.
    if (*n == 0) return ErrEOF();
    got += *n;
  }
  return {};
}

}  // namespace

Result<size_t> readStreamingPacket(net::Conn& stream, std::span<uint8_t> buf) {
  uint8_t header[2];
  if (Error err = ReadFull(stream, header)) return Fail(err);
  // Header bytes 0x01 0x2C give 1 * 256 + 44 = 300.
  const size_t length = (size_t{header[0]} << 8) | header[1];
  if (buf.size() < length) return Fail(net::ErrShortBuffer());
  if (Error err = ReadFull(stream, buf.first(length))) return Fail(err);
  return length;
}

Result<size_t> writeStreamingPacket(net::Conn& stream, std::span<const uint8_t> packet) {
  std::vector<uint8_t> frame(2 + packet.size());
  frame[0] = static_cast<uint8_t>((packet.size() >> 8) & 0xff);
  frame[1] = static_cast<uint8_t>(packet.size() & 0xff);
  std::copy(packet.begin(), packet.end(), frame.begin() + 2);
  auto n = stream.Write(frame);
  if (!n) return Fail(n.error());
  // The header is not counted; a write of 1 byte reports 0 instead of wrapping below zero.
  return *n < 2 ? 0 : *n - 2;
}

}  // namespace brindlex::ice
