// What a connected native peer costs in threads of its own: peers driven as
// the page drives them (DesktopCall, the core in namespace "a", a libwebrtc
// answerer under Node in "b"), threads counted from /proc/self/task. The
// first peer brings the process's shared threads (I/O loop, timers, pools);
// every further connected peer may add at most four. Skipped without
// namespaces (root) or without node and npm.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/webrtc/testing/thread_names.h"
#include "tests/peer/peer_session.h"

namespace brindlex {
namespace {

using namespace peer_testing;
using namespace std::chrono_literals;

constexpr long kOwnThreadsPerPeer = 4;
constexpr int kMorePeers = 3;

// Every thread of the process by name, and how many carry each; the
// fixture's own threads (the page's poller and candidate pump, the Node
// pipe's reader) are named "test.*" and left out.
std::map<std::string, long> ThreadsByName() {
  std::map<std::string, long> names;
  for (const std::string& name : webrtc::testing::ThreadNames()) {
    if (!name.starts_with("test.")) names[name] += 1;
  }
  return names;
}

// Resident kilobytes of the process, for the printed figures only.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

long Total(const std::map<std::string, long>& names) {
  long n = 0;
  for (const auto& [name, count] : names) n += count;
  return n;
}

std::string Text(const std::map<std::string, long>& names) {
  std::string out;
  for (const auto& [name, count] : names) out += (out.empty() ? "" : " ") + std::to_string(count) + "x" + name;
  return out;
}

class PeerThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string skip = host_.Start(/*node=*/true, /*logging=*/false);
    if (!skip.empty()) GTEST_SKIP() << skip;
  }

  std::unique_ptr<PeerSession> Connected() {
    auto s = std::make_unique<PeerSession>(host_);
    EXPECT_TRUE(s->StartNode());
    Json created = s->Create();
    EXPECT_FALSE(created.contains("error_code")) << created;
    Json remote = s->Connect();
    EXPECT_FALSE(remote.contains("error_code")) << remote;
    EXPECT_TRUE(s->WaitForKind("open")) << Json(s->events.Values()).dump();
    // A message both ways: the receive and send paths have run.
    EXPECT_FALSE(s->Do("p2p_send", {{"text", "hello"}}).contains("error_code"));
    EXPECT_TRUE(s->WaitForMessages(1));
    return s;
  }

  PeerHost host_;
};

TEST_F(PeerThreadsTest, AConnectedPeerRunsAtMostFourThreadsOfItsOwn) {
  std::vector<std::unique_ptr<PeerSession>> peers;
  peers.push_back(Connected());
  ASSERT_FALSE(HasFailure());
  // Threads that finished their work (gathering, the handshake, idle pool
  // threads) end on their own; the counts are taken once they have.
  auto settled = [](long& count, auto&& names, long limit) {
    return webrtc::testing::PollUntil([&] {
      names = ThreadsByName();
      count = Total(names);
      return count <= limit;
    }, 15s);
  };
  // Whatever one peer settles to (its count no longer falls from one look
  // to the next, a bounded number of looks); the limit below is on what
  // more peers add.
  std::map<std::string, long> one_names = ThreadsByName();
  long one = Total(one_names);
  for (int look = 0; look < 10; ++look) {
    std::this_thread::sleep_for(1s);
    auto names = ThreadsByName();
    const long count = Total(names);
    const bool fell = count < one;
    one = count;
    one_names = std::move(names);
    if (!fell) break;
  }
  const long rss_one = ResidentKiB();
  for (int i = 0; i < kMorePeers; ++i) {
    peers.push_back(Connected());
    ASSERT_FALSE(HasFailure());
  }
  std::map<std::string, long> many_names;
  long many = 0;
  const long limit = one + kMorePeers * kOwnThreadsPerPeer;
  const bool within = settled(many, many_names, limit);
  const double own = static_cast<double>(many - one) / kMorePeers;
  const double rss_per_peer = static_cast<double>(ResidentKiB() - rss_one) / kMorePeers / 1024.0;
  std::printf("threads with 1 peer: %ld (%s)\nthreads with %d peers: %ld (%s)\nown threads per further peer: %.2f\n"
              "resident MiB per further peer: %.2f\n",
              one, Text(one_names).c_str(), 1 + kMorePeers, many, Text(many_names).c_str(), own, rss_per_peer);
  EXPECT_TRUE(within) << "own threads per peer: " << own << "; with one peer: " << Text(one_names)
                      << "; with " << 1 + kMorePeers << ": " << Text(many_names);
}

}  // namespace
}  // namespace brindlex
