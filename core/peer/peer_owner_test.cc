#include "core/peer/peer_owner.h"

#include <gtest/gtest.h>

namespace brindlex::peer {
namespace {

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
  json::Writer w;
  WriteJson(w, observation);
  EXPECT_EQ(w.text(),
            R"({"received_frames":0,"polled_frames":0,"accepted_sends":0,"queued_events":0,"polls_received":0,"polls_returned":0})");
  EXPECT_TRUE(owner->RuntimeObservations().empty());
}

TEST(PeerOwnerTest, CreateFailsAndNamesTheClosedOwner) {
  auto owner = NewPeerOwner({});
  Result<std::string> open = owner->Create({});
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().text(), "native peer owner closed");

  EXPECT_FALSE(owner->Close());
  EXPECT_FALSE(owner->Close());
  Result<std::string> closed = owner->Create({});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "native peer owner closed");
}

TEST(PeerOwnerTest, StartupFamilyIsFourUnlessTheConditionCannotBeIsolated) {
  auto owner = OwnerWithPreparation();
  EXPECT_EQ(owner->StartupFamily({}), 4);

  PeerConfig isolated;
  isolated.acceptance_condition = "A";
  Result<int> family = owner->StartupFamily(isolated);
  ASSERT_FALSE(family);
  EXPECT_EQ(family.error().text(), "invalid or conflicting isolated Desktop P2P condition");
}

TEST(PeerOwnerTest, TurnProbeChecksItsNodesBeforeFindingNoProbe) {
  struct Case {
    const char* name;
    size_t nodes;
    size_t urls_per_node;
    const char* want;
  };
  const Case cases[] = {
      {"nine nodes", 9, 1, "too many native TURN probe nodes"},
      {"five urls", 1, 5, "too many native TURN probe URLs"},
      {"valid", 8, 4, "native TURN probe is unavailable"},
  };
  auto owner = OwnerWithPreparation();
  for (const Case& c : cases) {
    std::vector<protocol::P2PTurnNodeAddresses> nodes(c.nodes);
    for (auto& node : nodes) node.urls.assign(c.urls_per_node, "turn:a");
    auto [status, err] = owner->SyncTURNProbe("account", nodes, true, false, false);
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_TRUE(status.summary.empty()) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::peer
