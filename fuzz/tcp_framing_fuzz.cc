// Packets framed on a TCP stream as a peer or TURN server sends them: the
// RFC 4571 reader (2-byte length, then the payload) and the STUN/ChannelData
// packet socket over a stream, each fed in chunks of a size the input picks.
// Every frame the reader returns is the stream's next bytes, and writing the
// frames again gives back exactly the bytes read.
// max_len: 131072
#include <memory>
#include <span>
#include <vector>

#include "core/ice/tcp_framing.h"
#include "core/stun/packet_adapters.h"
#include "fuzz/byte_stream.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  if (size < 2) return 0;
  const size_t chunk = data[0] % 64 + 1;
  // A receive buffer the input picks: small ones meet longer frames.
  const size_t capacity = size_t{data[1]} * 8;
  const std::span<const uint8_t> stream_bytes(data + 2, size - 2);

  fuzz::ByteStream stream(stream_bytes, chunk);
  fuzz::ByteStream rewritten({}, 1);
  std::vector<uint8_t> buf(capacity);
  size_t framed = 0;
  for (int i = 0; i < 4096; ++i) {
    Result<size_t> n = ice::readStreamingPacket(stream, buf);
    if (!n) break;
    fuzz::Require(*n <= buf.size());
    framed += 2 + *n;
    fuzz::Require(stream.consumed() == framed);
    Result<size_t> wrote = ice::writeStreamingPacket(rewritten, std::span<const uint8_t>(buf.data(), *n));
    fuzz::Require(wrote && *wrote == *n);
  }
  const std::vector<uint8_t>& again = rewritten.written();
  fuzz::Require(again.size() == framed && std::equal(again.begin(), again.end(), stream_bytes.begin()));

  auto below = std::make_shared<fuzz::ByteStream>(stream_bytes, chunk);
  stun::StreamPacketConn packets(below);
  for (int i = 0; i < 4096; ++i) {
    Result<net::Datagram> d = packets.ReadFrom(buf);
    if (!d) break;
    fuzz::Require(d->size <= buf.size());
  }
  return 0;
}
