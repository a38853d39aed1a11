/*
 * Runs two StreamPacketConn objects over a real loopback TCP connection. All messages are written
 * before the first read, so one thread is enough, and reads with buffers of different sizes then
 * show where the reader stands in the stream.
 */
#include "core/stun/packet_adapters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/base/context.h"
#include "core/net/errors.h"
#include "core/net/tcp_socket.h"
#include "core/stun/channel_data.h"

namespace brindlex::stun {
namespace {

using namespace std::chrono_literals;

// A message longer than the reader's buffer, the empty buffer included, is
// refused with ErrShortBuffer and consumed whole: the next read gets the
// next message, so the stream stays in step.
TEST(StreamPacketConnTest, ShortBuffersRefuseOneMessageAndKeepTheStreamInStep) {
  // Port 0 lets the system choose a free port, which LocalAddr then reports to the dialer.
  auto listener = net::ListenTCP("tcp4", net::Addr::TCP(net::IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(listener) << listener.error().text();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto dialed = net::DialTCP(ctx, "tcp4", std::nullopt, (*listener)->LocalAddr());
  ASSERT_TRUE(dialed) << dialed.error().text();
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted) << accepted.error().text();
  StreamPacketConn sender(*accepted);
  StreamPacketConn reader(*dialed);
  // Bounds the reads, so a reader that lost its place fails after five seconds instead of hanging.
  ASSERT_FALSE((*dialed)->SetReadDeadline(net::DeadlineIn(5s)));

  const std::vector<uint8_t> payloads[] = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}, {12}};
  for (const auto& p : payloads) {
    const std::vector<uint8_t> message = EncodeChannelData(kMinChannel, p, false);
    ASSERT_TRUE(sender.WriteTo(message, (*accepted)->RemoteAddr()));
  }
  struct Case {
    size_t buffer;
    bool fits;
  };
  // Buffer 4 has room for the ChannelData header alone. The 64-byte read must return the third
  // payload, which proves that both refused messages were consumed.
  for (const Case& c : {Case{0, false}, Case{4, false}, Case{64, true}}) {
    std::vector<uint8_t> buf(c.buffer);
    auto got = reader.ReadFrom(buf);
    if (c.fits) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + got->size), EncodeChannelData(kMinChannel, payloads[2], false));
    } else {
      ASSERT_FALSE(got) << "buffer of " << c.buffer;
      EXPECT_TRUE(Is(got.error(), net::ErrShortBuffer())) << got.error().text();
    }
  }
}

}  // namespace
}  // namespace brindlex::stun
