// A test suite whose cases share one namespace topology: it is built before
// the suite's first case and removed after its last. Without root every case
// skips; with root, a topology that cannot be built fails the suite.
#pragma once

#include <gtest/gtest.h>

#include "tests/netns/netns.h"

namespace brindlex::testing::netns {

class SuiteTopologyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Available()) return;
    auto made = Topology::Create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    topo_ = made->release();
  }
  static void TearDownTestSuite() {
    delete topo_;
    topo_ = nullptr;
  }
  void SetUp() override {
    if (!topo_) GTEST_SKIP() << "network namespaces need root";
  }

  inline static Topology* topo_ = nullptr;
};

}  // namespace brindlex::testing::netns
