/*
 * Drives peer owners through their interface alone and checks each answer, down to the exact
 * failure text. A peer's identifier comes from Create, leads to the peer through Get and is spent
 * by RemoveObserved, while Close empties the whole table. Identifiers come from a count that all
 * owners in the process share, so the expected values depend on the order of the calls. TURN probe
 * and startup family checks start from an owner with a preparation owner, since a bare one refuses
 * to probe.
 */
#include "core/peer/peer_owner.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/logowner/test_doubles.h"
#include "core/peer/native_peer.h"

namespace brindlex::peer {
namespace {

// For tests of the TURN probe and the startup family. An owner built with empty options answers
// every probe request with "native TURN probe is unavailable".
std::shared_ptr<PeerOwner> OwnerWithPreparation() {
  PeerOwnerOptions options;
  options.preparation = nativep2p::NewPreparationOwner("/tmp", "desktop", nullptr);
  return NewPeerOwner(options);
}

TEST(PeerOwnerTest, EmptyTableFindsNoPeerAndRemovesNothing) {
  auto owner = NewPeerOwner({});
  Result<std::shared_ptr<Peer>> peer = owner->Get("1");
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().text(), "native peer is closed or belongs to another document");

  auto [observation, err] = owner->RemoveObserved("1");
  EXPECT_FALSE(err);
  // Comparing the written text checks the six counters at once, and also that the optional retry
  // flag is absent, not merely false.
  json::Writer w;
  WriteJson(w, observation);
  EXPECT_EQ(w.text(),
            R"({"received_frames":0,"polled_frames":0,"accepted_sends":0,"queued_events":0,"polls_received":0,"polls_returned":0})");
  EXPECT_TRUE(owner->RuntimeObservations().empty());
}

// Walks one owner through its life: filled to the limit, one peer removed, one configuration
// refused, then closed. A second owner is made along the way to show that the count of identifiers
// outlives a single table.
TEST(PeerOwnerTest, SixteenPeersIdsNeverReusedAndClosedOwner) {
  auto owner = NewPeerOwner({});
  std::vector<uint64_t> ids;
  for (int i = 0; i < 16; ++i) {
    Result<std::string> id = owner->Create({});
    ASSERT_TRUE(id) << id.error().text();
    // Identifiers are decimal numbers in text, so they can be read back and compared by distance.
    ids.push_back(std::stoull(*id));
  }
  Result<std::string> seventeenth = owner->Create({});
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().text(), "native peer limit reached");

  // A refused configuration takes an id and leaves no entry behind.
  PeerConfig isolated;
  isolated.acceptance_condition = "C";
  // Frees one of the sixteen places first. With a full table the next Create would stop at the
  // limit, and the refusal would say nothing about the configuration.
  EXPECT_FALSE(owner->RemoveObserved(std::to_string(ids.front())).second);
  EXPECT_FALSE(owner->Create(isolated));
  // Sixteen less the removed one; the refused peer has not been added.
  EXPECT_EQ(owner->RuntimeObservations().size(), 15u);

  // A second document's owner goes on counting.
  auto next = NewPeerOwner({});
  Result<std::string> later = next->Create({});
  ASSERT_TRUE(later) << later.error().text();
  // If the last of the sixteen got 16, the refused configuration took 17 and this peer gets 18.
  // The seventeenth Create, stopped by the limit, took none, otherwise the distance would be 3.
  EXPECT_EQ(std::stoull(*later), ids.back() + 2);
  EXPECT_FALSE(next->Close());

  EXPECT_FALSE(owner->Close());
  // Closing again is a success, not a failure.
  EXPECT_FALSE(owner->Close());
  EXPECT_TRUE(owner->RuntimeObservations().empty());
  // Get words a closed owner and an unknown identifier alike; Create has a failure of its own for
  // a closed owner.
  Result<std::shared_ptr<Peer>> gone = owner->Get(std::to_string(ids.back()));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "native peer is closed or belongs to another document");
  Result<std::string> closed = owner->Create({});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "native peer owner closed");
}

TEST(PeerOwnerTest, OnlyAPeerWhoseLogKeepsDebugRecordsObservesItsHandshake) {
  desktopclient::testing::ScriptedOwner debug(logging::kLevelDebug);
  desktopclient::testing::ScriptedOwner info(logging::kLevelInfo);
  // A missing log counts like one that keeps only info records: neither peer gets an observer.
  const struct {
    const char* name;
    std::shared_ptr<desktopclient::LogOwner> logs;
    bool observed;
  } cases[] = {{"no log yet", nullptr, false}, {"info log", info.owner, false}, {"debug log", debug.owner, true}};
  for (const auto& c : cases) {
    PeerOwnerOptions options;
    options.logs = c.logs;
    auto owner = NewPeerOwner(options);
    Result<std::string> id = owner->Create({});
    ASSERT_TRUE(id) << c.name << ": " << id.error().text();
    // The observer is not part of the Peer interface, so the test needs the concrete class; a null
    // cast fails the assertion below instead of crashing.
    auto peer = std::dynamic_pointer_cast<NativePeer>(owner->Get(*id).value());
    ASSERT_TRUE(peer) << c.name;
    EXPECT_EQ(peer->handshakeObserver() != nullptr, c.observed) << c.name;
    EXPECT_FALSE(owner->Close()) << c.name;
  }
}

TEST(PeerOwnerTest, StartupFamilyIsFourUnlessTheConditionCannotBeIsolated) {
  auto owner = OwnerWithPreparation();
  EXPECT_EQ(owner->StartupFamily({}), 4);

  PeerConfig isolated;
  // The condition stands alone here, with no other member set, and that is refused. The caller
  // gets the failure and no family, so there is no fallback to 4.
  isolated.acceptance_condition = "A";
  Result<int> family = owner->StartupFamily(isolated);
  ASSERT_FALSE(family);
  EXPECT_EQ(family.error().text(), "invalid or conflicting isolated Desktop P2P condition");
}

// count nodes with distinct keys, each with urls_per_node URLs "turn:nN-U".
std::vector<protocol::P2PTurnNodeAddresses> Nodes(size_t count, size_t urls_per_node) {
  std::vector<protocol::P2PTurnNodeAddresses> nodes(count);
  for (size_t n = 0; n < count; ++n) {
    // A valid key has 32 lower-case hexadecimal digits: 31 times "a" and one digit that differs
    // per node. The digit is picked by index from 16, so count must not exceed 16.
    nodes[n].server_key = std::string(31, 'a') + "0123456789abcdef"[n];
    for (size_t u = 0; u < urls_per_node; ++u) {
      nodes[n].urls.push_back("turn:n" + std::to_string(n) + "-" + std::to_string(u) + ".test");
    }
  }
  return nodes;
}

// The order of the checks matters as much as the limits, since the first two cases each break two
// rules and expect the failure of the earlier one.
TEST(PeerOwnerTest, TurnProbeChecksItsNodesFirst) {
  using Edit = std::function<void(std::vector<protocol::P2PTurnNodeAddresses>&)>;
  struct Case {
    const char* name;
    size_t nodes;
    size_t urls_per_node;
    Edit edit;
    const char* want;
  };
  // The limits are eight nodes, four URLs per node and 256 characters per URL. Each is exceeded by
  // one: "turn:" and 252 letters make 257. The URL with NUL is built with its length of 8, because
  // a plain literal would end at the NUL. An empty want stands for success.
  const Case cases[] = {
      {"nine nodes, the first with too many URLs", 9, 1, [](auto& n) { n[0].urls.resize(5, ""); },
       "too many native TURN probe nodes"},
      {"five URLs before any URL's text", 1, 5, [](auto& n) { n[0].urls[0] = ""; },
       "too many native TURN probe URLs"},
      {"empty URL", 2, 1, [](auto& n) { n[1].urls[0] = ""; }, "p2p turn_url is required"},
      {"URL with a leading blank", 1, 1, [](auto& n) { n[0].urls[0] = " turn:a"; }, "p2p turn_url is required"},
      {"257-character URL", 1, 1, [](auto& n) { n[0].urls[0] = "turn:" + std::string(252, 'a'); },
       "p2p turn_url exceeds 256 runes"},
      {"URL with NUL", 1, 1, [](auto& n) { n[0].urls[0] = std::string("turn:a\0b", 8); },
       "p2p turn_url contains control characters"},
      {"upper-case key", 1, 1, [](auto& n) { n[0].server_key = std::string(32, 'A'); },
       "invalid independent TURN node"},
      {"31-digit key", 1, 1, [](auto& n) { n[0].server_key.pop_back(); }, "invalid independent TURN node"},
      {"33-digit key", 1, 1, [](auto& n) { n[0].server_key += "0"; }, "invalid independent TURN node"},
      {"repeated key", 2, 1, [](auto& n) { n[1].server_key = n[0].server_key; }, "invalid independent TURN node"},
      {"node without URLs", 2, 1, [](auto& n) { n[1].urls.clear(); }, "invalid independent TURN node"},
      {"eight nodes of four URLs", 8, 4, [](auto&) {}, ""},
      {"no nodes", 0, 0, [](auto&) {}, ""},
  };
  auto owner = OwnerWithPreparation();
  for (const Case& c : cases) {
    // Built afresh for each case, so an edit can't leak into the next one, although the owner is
    // shared.
    std::vector<protocol::P2PTurnNodeAddresses> nodes = Nodes(c.nodes, c.urls_per_node);
    c.edit(nodes);
    auto [status, err] = owner->SyncTURNProbe("account", nodes, false, false, false);
    EXPECT_EQ(err.text(), c.want) << c.name;
    // Holds for the accepted cases too: the probe is told it is offline and has no samples to
    // report.
    EXPECT_TRUE(status.summary.empty()) << c.name;
  }
  EXPECT_FALSE(owner->Close());
}

// Syncing needs all three conditions, while forgetting is lenient: an empty account or a bare
// owner is still a success.
TEST(PeerOwnerTest, TurnProbeNeedsAnAccountAPreparationOwnerAndAnOpenOwner) {
  auto owner = OwnerWithPreparation();
  EXPECT_EQ(owner->SyncTURNProbe("", {}, false, false, false).second.text(), "native TURN probe is unavailable");
  // The same account is accepted before Close, so the later refusal can only come from the
  // closing.
  EXPECT_FALSE(owner->SyncTURNProbe("a", Nodes(1, 1), false, false, false).second);
  EXPECT_FALSE(owner->ForgetTURNProbe(""));
  EXPECT_FALSE(owner->Close());
  EXPECT_EQ(owner->SyncTURNProbe("a", {}, false, false, false).second.text(), "native TURN probe is unavailable");

  auto bare = NewPeerOwner({});
  EXPECT_EQ(bare->SyncTURNProbe("a", {}, false, false, false).second.text(), "native TURN probe is unavailable");
  EXPECT_FALSE(bare->ForgetTURNProbe("a"));
}

}  // namespace
}  // namespace brindlex::peer
