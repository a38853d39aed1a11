// What a prepared network leaves in its capture beside the preparation's
// own records: the interface picture of the machine and of the network's
// physical services.
#include <gtest/gtest.h>

#include "core/nativep2p/testing/preparation_fixture.h"

namespace brindlex::nativep2p {
namespace {

using namespace preparation_testing;

TEST(PreparationCaptureTest, APreparedNetworkRecordsItsInterfacePicture) {
  struct Case {
    const char* name;
    Error readError;
    std::vector<std::string> available;  // interfaces of "physical_source_available"
    size_t failed;                       // "physical_snapshot_failed" records
  };
  const Case cases[] = {
      {"services read", Error(), {"10", "11"}, 0},
      {"services unreadable", NewError("store unavailable"), {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.machine.Set([&](Machine& m) { m.readError = c.readError; });
    auto capture = std::make_shared<Recorder>();
    auto network = f.Prepare(capture);
    ASSERT_TRUE(network.has_value()) << network.error().text();
    std::vector<std::string> available;
    for (auto& source : capture->Of("physical_source_available")) available.push_back(source["interface"]);
    EXPECT_EQ(available, c.available);
    EXPECT_EQ(capture->Of("physical_snapshot_failed").size(), c.failed);
    // The machine's own interfaces, listed in one timed enumeration.
    auto enumeration = capture->Of("diagnostic_interface_enumeration");
    ASSERT_EQ(enumeration.size(), 2u);
    EXPECT_EQ(enumeration[1]["phase"], "completed");
    EXPECT_FALSE(capture->Of("interface_seen").empty());
    EXPECT_EQ(capture->Of("network_prepare").size(), 2u);
  }
}

}  // namespace
}  // namespace brindlex::nativep2p
