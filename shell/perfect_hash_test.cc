/*
 * Checks that lookups in the fixture table lead each path back to its own entry.
 */
#include "shell/perfect_hash.h"

#include <gtest/gtest.h>

#include <set>

#include "shell/testdata_frontend.h"

namespace brindlex::shell {
namespace {

TEST(PerfectHashSlot, EveryKeyOfAGeneratedMapHasItsOwnSlot) {
  const FrontendAssetTable& table = testdata::FixtureAssets();
  std::set<size_t> slots;
  for (const AssetEntry& e : table.entries.entries) {
    std::optional<size_t> slot =
        PerfectHashSlot(e.path, table.hash_key, table.entries.displacements, table.entries.entries.size());
    ASSERT_TRUE(slot.has_value()) << e.path;
    EXPECT_EQ(table.entries.entries[*slot].path, e.path);
    slots.insert(*slot);
  }
  // As many distinct slots as entries: no two keys collide.
  EXPECT_EQ(slots.size(), table.entries.entries.size());
  // An empty map has no slot to offer.
  EXPECT_EQ(PerfectHashSlot("/index.html", table.hash_key, {}, 0), std::nullopt);
}

}  // namespace
}  // namespace brindlex::shell
