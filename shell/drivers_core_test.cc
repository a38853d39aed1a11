// The update and service-bootstrap drivers against the real core, which has
// no updater for this installation; its service bootstrap is pointed at a
// loopback HTTPS server that it does not trust, so the run fails there.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "shell/core_bridge.h"
#include "shell/service_bootstrap.h"
#include "shell/testing/event_recorder.h"
#include "shell/testing/temp_home.h"
#include "shell/update_exit.h"
#include "shell/update_scheduler.h"
#include "tests/http/loopback_https_server.h"

namespace brindlex::shell {
namespace {

using namespace std::chrono_literals;

// Polls every 10 ms for about 5 seconds (500 rounds) and then asks once more, so a change during
// the last sleep still counts. The predicate runs again after a success too, so it must stay true
// once it has been.
bool Eventually(const std::function<bool()>& predicate) {
  for (int i = 0; i < 500 && !predicate(); ++i) std::this_thread::sleep_for(10ms);
  return predicate();
}

TEST(DriversThroughTheCore, UnavailableUpdatesAndAFailedBootstrap) {
  std::string error;
  std::unique_ptr<http_test::LoopbackHttpsServer> server = http_test::LoopbackHttpsServer::Start(&error);
  ASSERT_NE(server, nullptr) << error;
  ::setenv("BRINDLEX_SERVICE_BOOTSTRAP_FEED", (server->origin() + "/script/index").c_str(), 1);
  testing::TempHome home;
  ASSERT_TRUE(call(home.initialize_command()));
  ASSERT_FALSE(initialize_self_update(home.config_path()));
  EXPECT_FALSE(UPDATE_AVAILABLE.load()) << "this installation is not a packaged application";
  EXPECT_EQ(shutdown_updates(std::chrono::steady_clock::now() + 1s), std::nullopt);

  // Static and never freed, so background work that may still emit finds a valid recorder, and the
  // captureless lambda below can name it.
  static testing::EventRecorder* recorder = new testing::EventRecorder();
  PageAnswer projection = desktop_update({recorder->emitter(), nullptr}, "status");
  ASSERT_TRUE(projection.has_value()) << projection.error();
  // member_json_text keeps a string's quotes, hence the quotes in the expected text.
  EXPECT_EQ(member_json_text(*projection, "phase"), "\"idle\"");

  ASSERT_FALSE(initialize_service_bootstrap());
  EXPECT_TRUE(BOOTSTRAP_WANTED.load());
  start_service_bootstrap(recorder->emitter(), false);
  // The bootstrap runs on after the start call returns, so the test waits for both the cleared
  // running flag and a last event with phase "failed". The empty() check must come before back().
  ASSERT_TRUE(Eventually([] {
    std::vector<std::string> events = recorder->payloads("desktop-service-bootstrap-status");
    return !BOOTSTRAP_RUNNING.load() && !events.empty() && member_json_text(events.back(), "phase") == "\"failed\"";
  }));
  const std::string summary = member_json_text(recorder->payloads("desktop-service-bootstrap-status").back(),
                                               "error_summary");
  // Only the beginning is compared; the text after the last colon comes from the failed fetch and
  // is left open.
  EXPECT_TRUE(summary.starts_with("\"install Brindlex Service failed: fetch Service index: ")) << summary;
  // The core goes down last, once the bootstrap has stopped running and the updates are shut down.
  EXPECT_TRUE(call(R"({"operation":"shutdown","shutdown_budget_ms":3000})"));
}

}  // namespace
}  // namespace brindlex::shell
