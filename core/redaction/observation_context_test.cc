#include "core/redaction/observation_context.h"

#include <gtest/gtest.h>

namespace brindlex::desktopclient {
namespace {

TEST(SafePeerObservationContextTest, KeepsOnlyWellFormedIdentifiers) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string upper_uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string device = "dev_0123456789abcdefghijklmnop";
  struct Case {
    const char* name;
    std::string trace, device, attempt;
    ObservationIdentifiers want;
  };
  const Case cases[] = {
      {"all well formed, either letter case of UUID", uuid, device, upper_uuid, {uuid, device, upper_uuid}},
      {"each judged on its own", "not-a-uuid", device, uuid, {"", device, uuid}},
      {"UUID without hyphens", "0f8fad5bd9cb469fa16570867728950e", "", "", {"", "", ""}},
      {"trailing line feed", uuid + "\n", device + "\n", "", {"", "", ""}},
      {"device identifier in capitals", "", "dev_0123456789ABCDEFGHIJKLMNOP", "", {"", "", ""}},
      {"device identifier one short", "", "dev_0123456789abcdefghijklmno", "", {"", "", ""}},
      {"device identifier in the trace slot", device, "", "", {"", "", ""}},
  };
  for (const Case& c : cases) {
    const ObservationIdentifiers got = safePeerObservationContext(c.trace, c.device, c.attempt);
    EXPECT_EQ(got.trace_id, c.want.trace_id) << c.name;
    EXPECT_EQ(got.device_id, c.want.device_id) << c.name;
    EXPECT_EQ(got.attempt_id, c.want.attempt_id) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::desktopclient
