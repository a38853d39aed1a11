// RFC 4571 framing of packets on a stream: a 2-byte big-endian length, then
// the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/error.h"
#include "core/net/conn.h"

namespace brindlex::ice {

// Reads one frame into buf and returns its length (0 for an empty frame). A
// frame longer than buf fails with ErrShortBuffer and its payload stays unread,
// so the stream is then out of step and must be given up.
Result<size_t> readStreamingPacket(net::Conn& stream, std::span<uint8_t> buf);
// Writes packet as one frame in one write; returns the payload bytes written.
// The length field holds the low 16 bits of the packet's size.
Result<size_t> writeStreamingPacket(net::Conn& stream, std::span<const uint8_t> packet);

}  // namespace brindlex::ice
