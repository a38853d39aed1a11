/*
 * Asks a STUN server which address it sees for a socket, by sending one Binding request repeatedly
 * until a usable reply or a final failure. The outer loop sends and sets a read deadline for each
 * attempt, and the inner loop reads and discards strays until that deadline passes. Both share the
 * socket's single read deadline, so no other reader should use the socket during the call.
 */
#include "core/stun/mapped_address.h"

#include <algorithm>
#include <vector>

#include "core/net/errors.h"
#include "core/stun/attributes.h"
#include "core/stun/integrity.h"
#include "core/stun/message.h"

namespace brindlex::stun {

namespace {

constexpr auto kFirstRetransmit = std::chrono::milliseconds(200);
constexpr auto kLongestInterval = std::chrono::milliseconds(1600);
constexpr int kAttemptsWithoutTimeout = 7;

}  // namespace

Result<net::Addr> GetXORMappedAddr(net::PacketConn& conn, const net::Addr& server, std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const net::Deadline overall = timeout > std::chrono::nanoseconds::zero() ? net::Deadline(start + timeout)
                                                                            : std::nullopt;
  if (overall) {
    if (Error err = conn.SetReadDeadline(overall)) return Fail(err);
  }
  // The destructor clears the deadline on every return path below, errors included.
  struct ClearDeadline {
    net::PacketConn& conn;
    ~ClearDeadline() { (void)conn.SetReadDeadline(std::nullopt); }
  } clear{conn};

  auto id = NewTransactionId();
  if (!id) return Fail(id.error());
  const Message request({Method::kBinding, Class::kRequest}, *id);

  std::vector<uint8_t> buf(1280);
  auto interval = std::chrono::duration_cast<Clock::duration>(kFirstRetransmit);
  for (int attempt = 1;; ++attempt) {
    auto written = conn.WriteTo(request.bytes(), server);
    if (!written) return Fail(written.error());
    // Only a call without a timeout has a last attempt; otherwise the overall deadline ends the
    // loop.
    const bool last = !overall && attempt >= kAttemptsWithoutTimeout;
    Clock::time_point resend_at = Clock::now() + interval;
    // With a 700 ms timeout, requests go out at about 0, 200 and 600 ms, and the third wait is cut
    // to 100 ms.
    if (overall) resend_at = std::min(resend_at, *overall);
    // The last attempt waits twice its interval. Without a timeout the waits are 200, 400 and 800
    // ms, three of 1600 and a final 3200, about 9.4 seconds in all.
    if (Error err = conn.SetReadDeadline(last ? std::optional(resend_at + interval) : std::optional(resend_at))) {
      return Fail(err);
    }
    interval = std::min(interval * 2, std::chrono::duration_cast<Clock::duration>(kLongestInterval));
    // Read until the answer, or until this attempt's deadline; every
    // datagram read takes a step towards that deadline.
    for (;;) {
      auto got = conn.ReadFrom(buf);
      // A datagram longer than any answer is someone else's: skipped.
      if (!got && Is(got.error(), net::ErrShortBuffer())) continue;
      if (!got) {
        const bool attempt_over = Is(got.error(), ErrTimeout());
        // An expired attempt leads to a resend only while budget remains. Otherwise the timeout
        // itself is returned, as is any other read error at once.
        const bool budget_left = overall ? Clock::now() < *overall : !last;
        if (attempt_over && budget_left) break;
        return Fail(got.error());
      }
      const std::span<const uint8_t> datagram(buf.data(), got->size);
      // The message check comes first because the comparison reads the transaction id at bytes 8
      // to 19.
      if (!IsMessage(datagram) ||
          !std::equal(id->begin(), id->end(), datagram.begin() + 8)) {
        continue;
      }
      auto response = Message::Decode(datagram);
      // From here on the id has matched, so a reply that cannot be decoded ends the lookup and is
      // not skipped like a stray.
      if (!response) return Fail(response.error());
      // A FINGERPRINT, when present, must match; a mismatch is not the answer.
      if (Error err = CheckFingerprint(*response); err && !Is(err, ErrAttributeNotFound())) continue;
      auto mapped = GetXorAddress(*response, kAttrXorMappedAddress);
      if (!mapped) return Fail(WithCause("failed to get XOR-MAPPED-ADDRESS response: " + mapped.error().text(),
                                         mapped.error()));
      return ToNetAddr(*mapped);
    }
  }
}

}  // namespace brindlex::stun
