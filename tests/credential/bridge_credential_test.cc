// The refresh credential as the host reaches it: commands through
// DesktopCall, a loopback HTTPS server and a real gnome-keyring.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/bridge/desktop_bridge.h"
#include "core/http/internal/transport.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/test_session_keyring.h"
#include "tests/http/loopback_https_server.h"
#include "tests/support/desktop_call.h"

namespace brindlex {
namespace {

using http_test::LoopbackHttpsServer;
using keychain_test::TestSessionKeyring;

using test_support::Call;
using test_support::Member;
using test_support::Reply;


// Percent-encoded query that decodes to set=brindlex_refresh=v1; Secure; Path=/ and makes the
// loopback server answer with that cookie.
constexpr char kSetCookie[] = "?set=brindlex_refresh%3Dv1%3B%20Secure%3B%20Path%3D%2F";

// Follows a refresh credential from a login response into the keyring and out again, using only
// bridge commands to change it. A login makes the server set a cookie, the bridge stores its
// value, and the test looks into the keyring directly to confirm what was kept. Environment and
// generation tie the steps together: both login and clear name the same environment, and a clear
// can raise the generation that later requests must carry.
class BridgeCredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Started before initialize, so the test keyring is already there when the bridge first needs
    // to store something.
    keyring_ = TestSessionKeyring::Start(&error);
    ASSERT_NE(keyring_, nullptr) << error;
    server_ = LoopbackHttpsServer::Start(&error);
    ASSERT_NE(server_, nullptr) << error;
    http::internal::SetTestTrustAnchorFile(server_->ca_file());
    const std::string config = keyring_->dir() + "/home/desktop.toml";
    std::ofstream(config) << "[cloud]\nbase_url = \"" << server_->origin() << "\"\n";
    // The credential scope given here becomes part of the stored account name: scope "it" yields
    // "test/it/" followed by the environment.
    Reply init = Call(R"({"operation":"initialize","credential_scope":"it","config_path":")" + config + R"("})");
    ASSERT_EQ(init.Get("error_code"), nullptr) << init.text;
    ASSERT_EQ(Call(R"({"operation":"begin_document","document_epoch":1})").text, "{}");
    environment_ = server_->origin() + "/api/v1";
  }

  void TearDown() override { Call(R"({"operation":"shutdown","shutdown_budget_ms":3000})"); }

  // A login through the bridge; its terminal event.
  Reply Login(const std::string& id, uint64_t generation = 1) {
    const std::string request = R"({"request_id":")" + id + R"(","generation":)" + std::to_string(generation) +
                                R"(,"method":"POST","url":")" +
                                server_->origin() + "/api/v1/auth/login" + kSetCookie +
                                R"(","body":{"kind":"none"},"environment":")" + environment_ + R"("})";
    Reply sent = Call(R"({"operation":"http_request","document_epoch":1,"request":)" + request + "}");
    EXPECT_EQ(sent.text, "{}");
    // Stops at the first error reply or terminal event and hands it back for the caller to judge.
    // After 100 polls without either, an empty reply is returned.
    for (int i = 0; i < 100; ++i) {
      Reply reply = Call(R"({"operation":"http_poll","document_epoch":1,"request_id":")" + id + R"("})");
      const json::Value* result = reply.Get("result");
      if (result == nullptr) return reply;
      if (Member(*result, "kind") == "terminal") return reply;
    }
    return {};
  }

  Reply Clear(uint64_t generation) {
    return Call(R"({"operation":"clear_refresh_credential","document_epoch":1,"environment":")" + environment_ +
                R"(","generation":)" + std::to_string(generation) + "}");
  }

  // Reads the keyring without going through the bridge, so a wrong answer from the bridge cannot
  // hide what is really stored.
  std::optional<std::string> Stored(const std::string& account) {
    return keyring_->Lookup(keychain::Service(), account);
  }

  std::unique_ptr<TestSessionKeyring> keyring_;
  std::unique_ptr<LoopbackHttpsServer> server_;
  std::string environment_;
};

TEST_F(BridgeCredentialTest, ScopedCredentialIsCapturedAndCleared) {
  Reply login = Login("login");
  EXPECT_EQ(Member(*login.Get("result"), "outcome"), "completed") << login.text;
  EXPECT_EQ(Stored("test/it/" + environment_), "v1");
  EXPECT_EQ(Stored(environment_), std::nullopt) << "a scoped host must not touch the unscoped item";

  // Generation 1 equals that of the login, so a clear need not use a higher number to be accepted.
  EXPECT_EQ(Clear(1).text, R"({"result":{"outcome":"cleared"}})");
  EXPECT_EQ(Stored("test/it/" + environment_), std::nullopt);
  EXPECT_EQ(Clear(1).text, R"({"result":{"outcome":"cleared"}})") << "clearing nothing is cleared too";

  // Zero is rejected as a scope error before it concerns the keychain, which is why no os_status
  // accompanies it.
  Reply zero = Clear(0);
  EXPECT_EQ(zero.String("error_code"), "desktop_native_failed") << zero.text;
  EXPECT_NE(zero.String("error_summary").find("invalid native credential cleanup scope"), std::string::npos);
  EXPECT_EQ(zero.Get("os_status"), nullptr);
}

TEST_F(BridgeCredentialTest, KeychainStatusReachesTheReplyAndTheStreamEvent) {
  Reply stored = Login("unlocked");
  ASSERT_EQ(Member(*stored.Get("result"), "outcome"), "completed") << stored.text;
  // Locked only after a successful login, so the failures below come from the lock and not from a
  // broken setup.
  ASSERT_TRUE(keyring_->LockLoginCollection());

  Reply cleared = Clear(2);
  EXPECT_EQ(cleared.String("error_code"), "desktop_native_failed") << cleared.text;
  ASSERT_NE(cleared.Get("os_status"), nullptr) << cleared.text;
  // The raw JSON text is compared, so the status must appear as a bare number without quotes.
  EXPECT_EQ(std::string(cleared.Get("os_status")->raw()), "-25308");
  EXPECT_NE(cleared.String("error_summary").find("clear Desktop refresh credential"), std::string::npos)
      << cleared.text;

  // The clear raised the owner's generation to 2.
  Reply login = Login("locked", 2);
  const json::Value* terminal = login.Get("result");
  ASSERT_NE(terminal, nullptr) << login.text;
  EXPECT_EQ(Member(*terminal, "outcome"), "failed") << login.text;
  // A failed save reaches the host as a terminal event inside result, whereas the failed clear
  // above was a top-level error. Both carry the same status.
  EXPECT_EQ(Member(*terminal, "os_status"), "-25308") << login.text;
  EXPECT_NE(Member(*terminal, "error_summary").find("save Desktop refresh credential"), std::string::npos)
      << login.text;
}

}  // namespace
}  // namespace brindlex
