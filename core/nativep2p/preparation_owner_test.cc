#include "core/nativep2p/preparation_owner.h"

#include <gtest/gtest.h>

#include "core/nativep2p/path_capture_owner.h"

namespace brindlex::nativep2p {
namespace {

TEST(PreparationOwnerTest, CountsNetworkChangesOnlyWhileOpen) {
  auto owner = NewPreparationOwner("/tmp", "desktop", nullptr);
  owner->MarkNetworkChanged();
  owner->MarkNetworkChanged();
  EXPECT_EQ(owner->NetworkChanges(), 2u);
  EXPECT_FALSE(owner->BackgroundContext().Done());

  ASSERT_FALSE(owner->Close());
  EXPECT_TRUE(owner->Closed());
  EXPECT_TRUE(owner->BackgroundContext().Done());
  owner->MarkNetworkChanged();
  EXPECT_EQ(owner->NetworkChanges(), 2u);
}

TEST(PreparationOwnerTest, SecondCloseSucceedsWithoutClosingAgain) {
  auto owner = NewPreparationOwner("/tmp", "desktop", nullptr);
  EXPECT_FALSE(owner->Close());
  EXPECT_FALSE(owner->Close());
  EXPECT_TRUE(owner->Closed());
}

TEST(PathCaptureOwnerTest, WaitWithNothingPendingReturnsAtOnceEvenPastItsDeadline) {
  auto owner = NewPathCaptureOwner();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), Duration(0));
  EXPECT_FALSE(owner->Wait(ctx));
}

}  // namespace
}  // namespace brindlex::nativep2p
