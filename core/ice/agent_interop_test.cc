// Our agent (controlling) against an independent ICE implementation: the
// libnice peer, which echoes every datagram.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/ice/testing/gathered_agent.h"
#include "core/ice/testing/loopback_peer.h"
#include "core/ice/testing/nice_peer.h"

namespace brindlex::ice {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

#ifdef BRINDLEX_NICE_PEER
constexpr const char* kNicePeer = BRINDLEX_NICE_PEER;
#else
constexpr const char* kNicePeer = "";
#endif

// The span points into s without copying, so the string must outlive it; the datagram loop keeps
// text in a named local for that reason.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(LibniceInteropTest, ConnectsCarriesDatagramsAndEchoesTenMegabytes) {
  // With no file at the compiled-in path the test is skipped, not failed.
  if (!std::filesystem::exists(kNicePeer)) GTEST_SKIP() << "the libnice peer was not built";
  // Loopback IPv4 only: host gathering never uses ::/96, so ::1 gives no
  // candidate.
  struct Case {
    const char* name;
    const char* address;
    bool nice_learns_us_as_prflx;  // our candidates are withheld from libnice
    bool ten_megabytes;
  };
  const Case cases[] = {
      {"IPv4, both sides signal", "127.0.0.1", false, true},
      {"IPv4, libnice learns us from our checks' PRIORITY", "127.0.0.1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = testing::GatheredAgent::Make(c.address);
    ASSERT_TRUE(ours.has_value()) << ours.error().text();
    testing::NicePeer nice;
    std::vector<std::string> argv{kNicePeer, c.address};
    if (c.nice_learns_us_as_prflx) argv.push_back("--no-remote-candidates");
    ASSERT_TRUE(nice.Start(argv).ok());
    // The peer speaks first: this message holds the ufrag, pwd and candidates that Learn and Dial
    // need below.
    auto theirs = nice.Read(milliseconds(30000));
    ASSERT_TRUE(theirs.has_value()) << theirs.error().text();
    ASSERT_FALSE(theirs->candidates.empty());
    auto [ufrag, pwd] = *ours->agent->GetLocalUserCredentials();
    // Our lines are sent in both cases; the difference lies in the --no-remote-candidates argument
    // given to the peer at start.
    ASSERT_TRUE(nice.Send({ufrag, pwd, ours->lines, ""}).ok());
    ASSERT_TRUE(ours->Learn(theirs->candidates).ok());

    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(30));
    auto conn = ours->agent->Dial(ctx, theirs->ufrag, theirs->pwd);
    cancel(Error());
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    auto state = nice.Read(milliseconds(30000));
    ASSERT_TRUE(state.has_value()) << state.error().text();
    EXPECT_EQ(state->state, "ready");

    // 100 datagrams each way: each one sent comes back as the peer's own.
    for (int i = 0; i < 100; ++i) {
      const std::string text = "datagram " + std::to_string(i);
      // The stars unwrap the Result of Dial, the connection pointer and then the Result of Write.
      // Each datagram is read back before the next is sent, so a lost or reordered echo shows at
      // its own index.
      ASSERT_EQ(*(*conn)->Write(Bytes(text)), text.size());
      ASSERT_EQ(testing::ReadOne(**conn), text);
    }
    if (c.ten_megabytes) {
      // 10,000,000 / 1200 is not whole, so the loop sends 8334 chunks, 10,000,800 bytes in all.
      // That is why the final count is compared with GE and not EQ.
      constexpr size_t kChunk = 1200, kTotal = 10 * 1000 * 1000;
      std::vector<uint8_t> out(kChunk), in(2048);
      size_t echoed = 0;
      bool intact = true;
      for (size_t sent = 0; sent < kTotal; sent += kChunk) {
        // Each chunk's pattern starts one higher than the last: chunk 3 begins 3, 4, 5. An echo of
        // a neighbouring chunk therefore fails the comparison; the pattern repeats after 256
        // chunks.
        for (size_t i = 0; i < kChunk; ++i) out[i] = static_cast<uint8_t>((sent / kChunk + i) & 0xff);
        ASSERT_TRUE((*conn)->Write(out).has_value());
        (*conn)->SetReadDeadline(net::DeadlineIn(seconds(10)));
        auto n = (*conn)->Read(in);
        ASSERT_TRUE(n.has_value()) << n.error().text() << " after " << echoed << " bytes";
        // The length is tested first, so bytes left in the buffer by an earlier read cannot pass
        // for a full echo. Once false, intact stays false while the loop runs on.
        intact = intact && *n == kChunk && std::equal(out.begin(), out.end(), in.begin());
        echoed += *n;
      }
      EXPECT_TRUE(intact);
      EXPECT_GE(echoed, kTotal);
    }
    ours->agent->Close();
  }
}

}  // namespace
}  // namespace brindlex::ice
