/*
 * The tests drive PacketBuffer through single-threaded scripts, one timed read and a reader
 * blocked on a second thread. Each script runs on a fresh buffer, and the returned size or error
 * kind is compared after every step, so a later step depends on the state the earlier ones left.
 * The last two tests cover what a script can't: how a waiting Read ends.
 */
#include "core/net/packet_buffer.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/net/errors.h"

namespace brindlex::net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Each step acts on one buffer and says what it must return.
struct Step {
  enum Op { kWrite, kRead, kClose, kLimit, kDeadlinePast } op;
  // For kLimit this is the byte limit instead, as in {kLimit, 10}.
  size_t size = 0;           // bytes written, or the read buffer's size
  size_t want_size = 0;      // bytes returned on success
  const Error* want = nullptr;  // expected kind, null for success
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// In the limit case 6 + 5 = 11 passes the limit of 10 and is refused, and 6 + 4 = 10 fits. Reading
// the first packet leaves 4 bytes, so another 6 fit again: a read gives its room back.
TEST(PacketBufferTest, SemanticsTable) {
  const Case cases[] = {
      {"packets keep their boundaries",
       {{Step::kWrite, 3, 3}, {Step::kWrite, 5, 5}, {Step::kRead, 100, 3}, {Step::kRead, 100, 5}}},
      {"a short buffer takes what fits and drops the packet",
       {{Step::kWrite, 10, 10}, {Step::kWrite, 2, 2}, {Step::kRead, 4, 0, &ErrShortBuffer()}, {Step::kRead, 100, 2}}},
      {"largest packet passes, one more byte is refused",
       {{Step::kWrite, 65535, 65535}, {Step::kWrite, 65536, 0, &ErrPacketTooBig()}, {Step::kRead, 70000, 65535}}},
      {"limit refuses the packet that would pass it, keeps the rest",
       {{Step::kLimit, 10}, {Step::kWrite, 6, 6}, {Step::kWrite, 5, 0, &ErrBufferFull()}, {Step::kWrite, 4, 4},
        {Step::kRead, 100, 6}, {Step::kWrite, 6, 6}}},
      {"write after close is a closed pipe",
       {{Step::kClose}, {Step::kWrite, 1, 0, &ErrClosedPipe()}}},
      {"queued packets are read after close, then EOF",
       {{Step::kWrite, 2, 2}, {Step::kClose}, {Step::kRead, 10, 2}, {Step::kRead, 10, 0, &ErrEOF()},
        {Step::kRead, 10, 0, &ErrEOF()}}},
      {"a past deadline fails an empty read but not a queued packet",
       {{Step::kWrite, 1, 1}, {Step::kDeadlinePast}, {Step::kRead, 10, 1}, {Step::kRead, 10, 0, &ErrDeadline()}}},
      {"empty packets count as packets", {{Step::kWrite, 0, 0}, {Step::kRead, 10, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketBuffer buf;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      // Starts as a success of 0 bytes, so the steps that return nothing (close, limit, deadline)
      // meet their default want_size of 0.
      Result<size_t> got = size_t{0};
      switch (s.op) {
        // The fill byte is the step's index, which gives each packet of a script its own content.
        case Step::kWrite: got = buf.Write(Bytes(s.size, static_cast<uint8_t>(i))); break;
        case Step::kRead: {
          Bytes out(s.size);
          got = buf.Read(out);
          // An empty packet has no last byte: *got - 1 would wrap around.
          if (got && *got > 0) {
            EXPECT_EQ(out[0], out[*got - 1]);
          }
          break;
        }
        case Step::kClose: buf.Close(); break;
        case Step::kLimit: buf.SetLimitSize(s.size); break;
        case Step::kDeadlinePast: buf.SetReadDeadline(std::chrono::steady_clock::now() - 1ms); break;
      }
      if (s.want) {
        // A fatal check, since error() is read next and the remaining steps would run on a buffer
        // in an unexpected state.
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(Is(got.error(), *s.want)) << got.error().text();
      } else {
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(*got, s.want_size);
      }
    }
  }
}

TEST(PacketBufferTest, DeadlineTimeoutMatchesBothTimeoutKinds) {
  PacketBuffer buf;
  // Timed from before the deadline is made: it is 20 ms from then, not from
  // the read.
  auto start = std::chrono::steady_clock::now();
  buf.SetReadDeadline(DeadlineIn(20ms));
  Bytes out(10);
  // Nothing is ever written here, so only the deadline can end this read.
  auto got = buf.Read(out);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrDeadline()));
  EXPECT_TRUE(Is(got.error(), ErrTimeout()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

// A blocked reader is woken by each of: a packet, Close, a deadline moved
// into the past.
TEST(PacketBufferTest, BlockedReaderWakes) {
  struct WakeCase {
    const char* name;
    std::function<void(PacketBuffer&)> wake;
    // Null stands for a successful read of the two-byte packet.
    const Error* want;
  };
  const WakeCase cases[] = {
      {"packet", [](PacketBuffer& b) { ASSERT_TRUE(b.Write(Bytes{1, 2}).has_value()); }, nullptr},
      {"close", [](PacketBuffer& b) { b.Close(); }, &ErrEOF()},
      {"deadline", [](PacketBuffer& b) { b.SetReadDeadline(std::chrono::steady_clock::now()); }, &ErrDeadline()},
  };
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    PacketBuffer buf;
    // Written by the reader thread and looked at only after join, so it needs no lock.
    Result<size_t> got = size_t{0};
    std::thread reader([&] {
      Bytes out(10);
      got = buf.Read(out);
    });
    // Gives the reader time to block. If it is slower than that the result is the same, because
    // Read checks the state before it waits.
    std::this_thread::sleep_for(20ms);
    c.wake(buf);
    reader.join();
    if (c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), *c.want)) << got.error().text();
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, 2u);
    }
  }
}

}  // namespace
}  // namespace brindlex::net
