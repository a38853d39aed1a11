#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/bridge/internal/test_owners.h"
#include "core/versioninfo/versioninfo.h"

namespace brindlex::bridge {
namespace {

using testing::Call;
using testing::HostFixture;
using testing::Reply;

struct Case {
  const char* name;
  std::string command;
  std::string want;  // the whole reply
};

void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Call(c.command).text, c.want) << c.name;
}

std::string Failure(std::string_view code, std::string_view text) {
  return R"({"error_code":")" + std::string(code) + R"(","error_summary":"Desktop native operation: )" +
         std::string(text) + R"("})";
}

class RoutersTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_FALSE(Initialize().Has("error_code"));
    ASSERT_EQ(Call(R"({"operation":"begin_document","document_epoch":2})").text, "{}");
  }
};

TEST_F(RoutersTest, PeerOperations) {
  const std::string no_peer =
      Failure("desktop_native_failed", "native peer is closed or belongs to another document");
  RunTable({
      {"capabilities", R"({"operation":"p2p_capabilities","document_epoch":2})",
       R"({"result":{"ice_phase_receiver_version":1,"ice_path_fact_version":1,"ice_phase_enabled":true}})"},
      {"capabilities with a stale epoch", R"({"operation":"p2p_capabilities","document_epoch":1})",
       Failure("desktop_document_superseded", "Desktop document superseded")},
      {"unknown name with a stale epoch", R"({"operation":"p2p_nonsense","document_epoch":1})",
       Failure("desktop_document_superseded", "Desktop document superseded")},
      {"close of an unknown peer", R"({"operation":"p2p_close","document_epoch":2,"peer_id":"12"})",
       R"({"result":{"received_frames":0,"polled_frames":0,"accepted_sends":0,"queued_events":0,"polls_received":0,"polls_returned":0}})"},
      {"poll of an unknown peer", R"({"operation":"p2p_poll","document_epoch":2,"peer_id":"12"})", no_peer},
      {"unknown name without a peer", R"({"operation":"p2p_nonsense","document_epoch":2})", no_peer},
      {"startup family", R"({"operation":"p2p_startup_family","document_epoch":2,"peer_config":{}})",
       R"({"result":4})"},
      {"forget preference", R"({"operation":"p2p_forget_preference","document_epoch":2})", "{}"},
      {"forget probe", R"({"operation":"p2p_turn_probe_forget","document_epoch":2,"turn_probe":{"account_id":"a"}})",
       "{}"},
      {"probe answers its status beside the failure",
       R"({"operation":"p2p_turn_probe","document_epoch":2,"turn_probe":{"account_id":"a","online":true}})",
       R"({"result":{"summary":null,"provisional":false},"error_code":"desktop_native_failed","error_summary":"Desktop native operation: native TURN probe is unavailable"})"},
  });
  Reply create = Call(R"({"operation":"p2p_create","document_epoch":2,"peer_config":{}})");
  EXPECT_EQ(create.Raw("result"), R"("")") << create.text;
  EXPECT_EQ(create.String("error_code"), "desktop_native_failed");
}

TEST_F(RoutersTest, UpdateOperationsWithoutAPackagedApplication) {
  const versioninfo::Info info = versioninfo::Stamped().Normalized();
  const std::string outside = Failure("desktop_native_failed", "Desktop self-update is unavailable outside its packaged app");
  const std::string unavailable =
      "Desktop self-update is unavailable for this installation Desktop self-update requires its App bundle";
  RunTable({
      {"status", R"({"operation":"update_status","update":null})",
       R"({"result":{"phase":"idle","current":{"tag":")" + info.tag + R"(","commit":")" + info.commit +
           R"(","build_time":")" + info.build_time + R"("},"revision":0}})"},
      {"action without an update member", R"({"operation":"update_cancel"})",
       Failure("desktop_native_failed", "unexpected end of JSON input")},
      {"action before initialising", R"({"operation":"update_cancel","update":{}})", outside},
      {"malformed update member", R"({"operation":"update_check","update":{"policy":{"bucket":"x"}}})",
       Failure("desktop_native_failed", "json: cannot decode string into updateInput.policy.bucket of type int64")},
      {"initialise", R"({"operation":"update_initialize","update":{"app_path":"/opt/Brindlex","config_path":"x"}})",
       R"({"result":{"available":false,"error_summary":"Desktop native operation: )" + unavailable + R"("}})"},
      {"action after unavailable", R"({"operation":"update_check","update":{}})",
       Failure("desktop_native_failed", unavailable)},
      {"unknown action without a manager", R"({"operation":"update_nonsense","update":{}})",
       Failure("desktop_native_failed", unavailable)},
      {"second initialise", R"({"operation":"update_initialize","update":{}})",
       Failure("desktop_native_failed", "Desktop update owner already initialized")},
  });
}

TEST(UpdateRouterTest, InitializeWithAConfigurationPathNeedsAnInitialisedHost) {
  EXPECT_EQ(Call(R"({"operation":"update_initialize","update":{"config_path":"/x/desktop.toml"}})").text,
            Failure("desktop_native_failed", "Desktop configuration must initialize before its updater"));
  // Nothing was stored, so a later initialise is not refused as a second one:
  // an installation directory that does not exist fails again, storing
  // nothing either, and a bundle of another name answers "available": false.
  EXPECT_EQ(Call(R"({"operation":"update_initialize","update":{"app_path":"/nonexistent/Brindlex Desktop.app"}})")
                .text,
            Failure("desktop_native_failed", "Desktop client update: lstat /nonexistent: No such file or directory"));
  EXPECT_EQ(Call(R"({"operation":"update_initialize","update":{"app_path":"/opt/Brindlex"}})").text,
            R"({"result":{"available":false,"error_summary":"Desktop native operation: Desktop self-update is unavailable for this installation Desktop self-update requires its App bundle"}})");
}

TEST(ServiceBootstrapRouterTest, WithoutAndWithAManager) {
  // The dismissal's state file goes to a folder of the test's own.
  char state_dir[] = "/tmp/bootstrap-router-XXXXXX";
  ASSERT_NE(::mkdtemp(state_dir), nullptr);
  RunTable({
      {"start without a manager", R"({"operation":"service_bootstrap_start"})",
       R"({"result":{"phase":"skipped","progress":0,"revision":0}})"},
      {"status without a manager", R"({"operation":"service_bootstrap_status","service_bootstrap":null})",
       R"({"result":{"phase":"idle","progress":0,"revision":0}})"},
      {"dismiss without a manager", R"({"operation":"service_bootstrap_dismiss"})",
       R"({"result":{"phase":"skipped","progress":0,"revision":0}})"},
      {"cancel", R"({"operation":"service_bootstrap_cancel"})", "{}"},
      {"unknown", R"({"operation":"service_bootstrap_nonsense"})",
       Failure("desktop_native_failed", "unsupported Desktop service bootstrap action")},
      {"malformed", R"({"operation":"service_bootstrap_start","service_bootstrap":{"retry":1}})",
       Failure("desktop_native_failed",
               "json: cannot decode number into serviceBootstrapInput.retry of type bool")},
      {"initialise",
       R"({"operation":"service_bootstrap_initialize","service_bootstrap":{"policy":{"desktop_feed":"f","state_dir":")" +
           std::string(state_dir) + R"("}}})",
       R"({"result":{"phase":"idle","progress":0,"revision":0}})"},
      {"start skips", R"({"operation":"service_bootstrap_start"})",
       R"({"result":{"phase":"skipped","progress":0,"revision":1}})"},
      {"dismiss raises the revision", R"({"operation":"service_bootstrap_dismiss"})",
       R"({"result":{"phase":"skipped","progress":0,"revision":2}})"},
  });
  std::filesystem::remove_all(state_dir);
}

std::string ManyEmptyRecords(int count) {
  std::string records = "{}";
  for (int i = 1; i < count; ++i) records += ",{}";
  return records;
}

TEST(LogOperationsTest, WithoutALogOwner) {
  RunTable({
      {"native_log", R"({"operation":"native_log","text":"window_hidden"})",
       Failure("desktop_native_failed", "Desktop log owner is unavailable")},
      {"log_records", R"({"operation":"log_records","records":[{"component":"h5"}]})",
       Failure("desktop_host_stopped", "Desktop native host has stopped")},
      {"log_records of the wrong source", R"({"operation":"log_records","records":[{"component":"h5","COMPONENT":"desktop"}]})",
       Failure("desktop_native_failed", "Desktop frontend log source must be h5")},
      {"native record that is not an object", R"({"operation":"native_log_records","records":[7]})",
       Failure("desktop_native_failed",
               "decode Desktop source identity: json: cannot decode number into record of type object")},
      {"too many records", R"({"operation":"native_log_records","records":[)" + ManyEmptyRecords(33) + "]}",
       Failure("desktop_native_failed", "Desktop log batch exceeds record limit")},
      {"emergency_flush", R"({"operation":"emergency_flush"})", R"({"result":{"accepted":0,"closed":true,"written":0}})"},
      {"emergency_flush over budget", R"({"operation":"emergency_flush","shutdown_budget_ms":4501})",
       Failure("desktop_native_failed", "invalid native emergency drain budget")},
      {"start_logging before initialize", R"({"operation":"start_logging"})",
       Failure("desktop_native_failed", "Desktop log owner cannot start in current lifecycle")},
  });
}

}  // namespace
}  // namespace brindlex::bridge
