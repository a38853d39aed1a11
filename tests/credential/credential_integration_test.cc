// The refresh credential through the HTTP owner: authentication responses
// from a loopback HTTPS server captured into a real gnome-keyring, and the
// stored credential sent back on the refresh and logout paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/encoding.h"
#include "core/credential/credentials.h"
#include "core/http/http_owner.h"
#include "core/http/internal/transport.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/test_session_keyring.h"
#include "tests/http/loopback_https_server.h"
#include "core/http/internal/test_config.h"

namespace brindlex::http {
namespace {

using http_test::LoopbackHttpsServer;
using keychain_test::TestSessionKeyring;

// Exercises the rules by which authentication traffic reads, writes and deletes one stored refresh
// credential. Requests go straight to the HTTP owner, the loopback server shapes its responses
// from the query string, and the keyring is planted and inspected directly on either side. The
// origin plus /api/v1 serves both as the request environment and as the keyring account, which is
// what links a response to its stored value. The constant is the status expected once the login
// collection is locked.
constexpr int32_t kLocked = -25308;

config::Config MakeConfig(std::string base_url) { return internal::MakeTestConfig(std::move(base_url)); }

using http_test::Escape;

// "?set=...&set=..." for these Set-Cookie values.
std::string SetCookieQuery(const std::vector<std::string>& set_cookies) {
  std::string query;
  for (const std::string& value : set_cookies) query += (query.empty() ? "?set=" : "&set=") + Escape(value);
  return query;
}

// True for anything stat can reach, whatever its type. The race test uses it to wait for a marker
// file in the server's directory.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class CredentialIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // First: the key-chain layer keeps the first session bus it reaches.
    keyring_ = TestSessionKeyring::Start(&error);
    ASSERT_NE(keyring_, nullptr) << error;
    server_ = LoopbackHttpsServer::Start(&error);
    ASSERT_NE(server_, nullptr) << error;
    // Set before the owner is built and before any request, so that the server's own certificate
    // authority is accepted.
    internal::SetTestTrustAnchorFile(server_->ca_file());
    Result<std::shared_ptr<HTTPOwner>> made =
        HTTPOwner::NewHTTPOwner(credential::KeychainCredentials(), MakeConfig(server_->origin()));
    ASSERT_TRUE(made.has_value()) << made.error().text();
    owner_ = *made;
    key_ = server_->origin() + "/api/v1";
  }

  void TearDown() override {
    // The owner is null when an assertion in SetUp ended it early. Otherwise Close comes first and
    // WaitClosed then allows up to 30 seconds for the shutdown to finish.
    if (owner_) {
      owner_->Close();
      EXPECT_TRUE(owner_->WaitClosed(std::chrono::steady_clock::now() + std::chrono::seconds(30)).ok());
    }
    internal::SetTestTrustAnchorFile("");
  }

  // Builds a POST with a small JSON body for this fixture's environment. The generation is left to
  // the caller because the owner refuses one that is older than the last clear.
  HTTPRequest Post(std::string id, uint64_t generation, const std::string& path_and_query) {
    HTTPRequest r;
    r.request_id = std::move(id);
    r.generation = generation;
    r.method = "POST";
    r.url = server_->origin() + path_and_query;
    r.body.kind = "text";
    r.body.text = "{}";
    r.body.content_type = "application/json";
    r.environment = key_;
    return r;
  }

  // Collects events up to and including the terminal one. An error or a poll without an event also
  // ends the loop, so callers check the number of events before they index into them.
  std::vector<StreamEvent> PollAll(std::string_view id) {
    std::vector<StreamEvent> events;
    for (;;) {
      auto [event, err] = owner_->Poll(id);
      EXPECT_TRUE(err.ok()) << err.text();
      if (err || !event) return events;
      events.push_back(*event);
      if (event->kind == "terminal") return events;
    }
  }

  // The body of the request's chunk events.
  static std::string Body(const std::vector<StreamEvent>& events) {
    std::string body;
    for (const StreamEvent& e : events) {
      if (e.kind == "chunk") body += e.data;
    }
    return body;
  }

  // What the real keyring holds under the owner's credential key.
  std::optional<std::string> Stored() { return keyring_->Lookup(keychain::Service(), key_); }
  // Writes past the owner, straight into the keyring, so a test can choose the starting value
  // without a login.
  void Plant(const std::string& value) { ASSERT_TRUE(keyring_->Store(keychain::Service(), key_, value)); }

  std::unique_ptr<TestSessionKeyring> keyring_;
  std::unique_ptr<LoopbackHttpsServer> server_;
  std::shared_ptr<HTTPOwner> owner_;
  std::string key_;
};

// Each row starts from the planted "old", so the final value tells the three results apart: a new
// value was stored, "old" means the cookie was ignored or refused, and no value means it was
// deleted. For example, Max-Age=0 deletes even without Secure, while a normal value without Secure
// changes nothing.
TEST_F(CredentialIntegrationTest, LoginResponsesStoreRefuseOrDelete) {
  struct Case {
    const char* name;
    std::vector<std::string> set_cookies;
    std::optional<std::string> stored;  // over the planted value "old"
    const char* path = "/api/v1/auth/login";
  };
  const Case cases[] = {
      {"Secure, Path / and no Domain is stored", {"brindlex_refresh=fresh1; Secure; HttpOnly; Path=/"}, "fresh1"},
      {"with both names the current one is stored",
       {"rizev_remote_refresh=legacy; Secure; Path=/", "brindlex_refresh=fresh2; Secure; Path=/"}, "fresh2"},
      {"the older name alone is stored",
       {"rizev_remote_refresh=legacy3; Secure; Path=/api/v1/auth"}, "legacy3", "/api/v1/auth/login/totp"},
      {"without Secure it is ignored", {"brindlex_refresh=x; Path=/"}, "old"},
      {"a foreign Domain is ignored", {"brindlex_refresh=x; Secure; Path=/; Domain=evil.example"}, "old"},
      {"a value with white space is refused", {"brindlex_refresh=x y; Secure; Path=/"}, "old"},
      {"Max-Age=0 deletes", {"brindlex_refresh=x; Max-Age=0"}, std::nullopt},
      {"an empty value deletes", {"brindlex_refresh=; Secure; Path=/"}, std::nullopt},
      {"a past Expires deletes", {"brindlex_refresh=x; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT"},
       std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Planted again for every row, because an earlier one may have replaced or deleted the item.
    Plant("old");
    const std::string id = "login-" + std::to_string(++n);
    ASSERT_TRUE(owner_->Request(Post(id, 1, c.path + SetCookieQuery(c.set_cookies))).ok()) << c.name;
    std::vector<StreamEvent> events = PollAll(id);
    ASSERT_GE(events.size(), 2u) << c.name;
    EXPECT_EQ(events.front().kind, "headers") << c.name;
    EXPECT_EQ(events.front().status, 200) << c.name;
    // The cookie is captured natively and must not show up in the headers handed to the page,
    // whether it was stored or not.
    for (const auto& [name, value] : events.front().headers) EXPECT_NE(name, "Set-Cookie") << c.name;
    EXPECT_EQ(events.back().outcome, "completed") << c.name << ": " << events.back().error_summary;
    EXPECT_EQ(Stored(), c.stored) << c.name;
  }
}

// The server echoes the Cookie fields it received as the response body, so comparing bodies shows
// exactly what was attached. Refresh and logout carry the stored value; login goes out without it
// even though one exists.
TEST_F(CredentialIntegrationTest, RefreshAndLogoutCarryOnlyTheStoredCookie) {
  struct Case {
    const char* name;
    std::optional<std::string> planted;
    const char* path;
    std::string body;  // the Cookie fields the server saw
  };
  // The row with nothing stored has to stay first: later rows plant a value and nothing removes it
  // in between.
  const Case cases[] = {
      {"refresh with nothing stored", std::nullopt, "/api/v1/auth/refresh", R"({"cookie": []})"},
      {"refresh", "abc", "/api/v1/auth/refresh", R"({"cookie": ["brindlex_refresh=abc"]})"},
      {"logout", "abc", "/api/v1/auth/logout", R"({"cookie": ["brindlex_refresh=abc"]})"},
      {"login takes none", "abc", "/api/v1/auth/login", R"({"cookie": []})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    if (c.planted) Plant(*c.planted);
    const std::string id = "attach-" + std::to_string(++n);
    ASSERT_TRUE(owner_->Request(Post(id, 1, c.path)).ok()) << c.name;
    std::vector<StreamEvent> events = PollAll(id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().outcome, "completed") << c.name << ": " << events.back().error_summary;
    EXPECT_EQ(Body(events), c.body) << c.name;
  }
}

// Forces a fixed order on two competing operations: the refresh reaches the server, the credential
// is cleared, and only then does the response arrive with a new cookie. The clear must win,
// leaving the keyring empty.
TEST_F(CredentialIntegrationTest, ClearDuringAnInFlightRefreshWins) {
  Plant("old");
  const std::string late = "brindlex_refresh=late; Secure; Path=/";
  // The wait parameter makes the server hold its response under the name "race", signalled by the
  // arrived-race and release-race files in its directory.
  ASSERT_TRUE(owner_->Request(Post("race", 3, "/api/v1/auth/refresh" + SetCookieQuery({late}) + "&wait=race")).ok());
  // The request has left its attach step once the server has it.
  while (!Exists(server_->dir() + "/arrived-race")) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Generation 4 is above the 3 of the request in flight, which makes that request's response
  // outdated.
  auto [outcome, err] = owner_->ClearCredential(key_, 4);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(outcome.value_or(ClearOutcome{}).outcome, "cleared");
  EXPECT_EQ(Stored(), std::nullopt);

  // Creating the empty file is the signal that lets the held response go. It has to come after the
  // clear, or the late cookie could be stored first and the race would not be tested.
  FILE* release = fopen((server_->dir() + "/release-race").c_str(), "w");
  ASSERT_NE(release, nullptr);
  fclose(release);
  std::vector<StreamEvent> events = PollAll("race");
  ASSERT_EQ(events.size(), 1u) << "the page must see nothing of a superseded response";
  EXPECT_EQ(events.back().outcome, "failed");
  EXPECT_NE(events.back().error_summary.find("native authentication response superseded"), std::string::npos)
      << events.back().error_summary;
  EXPECT_EQ(Stored(), std::nullopt) << "the late response must not restore a credential";

  // Generation 3 is now below 4, so the request is refused at once by Request itself and there is
  // nothing to poll.
  Error refused = owner_->Request(Post("stale", 3, "/api/v1/auth/refresh"));
  EXPECT_EQ(refused.text(), "native authentication generation superseded");
}

// Covers both directions of keyring access. Login sends no stored cookie, so it first meets the
// lock when saving the new one; refresh meets it earlier, when reading the value to attach.
TEST_F(CredentialIntegrationTest, KeychainFailureEndsTheRequestWithItsStatus) {
  Plant("old");
  // Locking follows the planting, so an item does exist and the read fails because of the lock,
  // not because nothing is stored.
  ASSERT_TRUE(keyring_->LockLoginCollection());
  struct Case {
    const char* name;
    std::string path_and_query;
    std::string summary;
  };
  const Case cases[] = {
      {"capture", "/api/v1/auth/login" + SetCookieQuery({"brindlex_refresh=new; Secure; Path=/"}),
       "save Desktop refresh credential: Desktop Keychain write OSStatus -25308"},
      {"attach", "/api/v1/auth/refresh", "read Desktop refresh credential: Desktop Keychain read OSStatus -25308"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "locked-" + std::to_string(++n);
    ASSERT_TRUE(owner_->Request(Post(id, 1, c.path_and_query)).ok()) << c.name;
    std::vector<StreamEvent> events = PollAll(id);
    // The terminal event stands alone: in the capture case the server did answer, yet its headers
    // are withheld because the credential could not be saved.
    ASSERT_EQ(events.size(), 1u) << c.name;
    const StreamEvent& terminal = events.back();
    EXPECT_EQ(terminal.outcome, "failed") << c.name;
    EXPECT_EQ(terminal.error_code, "native_http_failed") << c.name;
    EXPECT_EQ(terminal.os_status, kLocked) << c.name;
    EXPECT_NE(terminal.error_summary.find(c.summary), std::string::npos) << c.name << ": " << terminal.error_summary;
  }
}

// Probes the limit from both sides: 1048576 bytes, which is 1024 times 1024, pass and one byte
// more fails.
TEST_F(CredentialIntegrationTest, AuthenticationBodyIsBoundedToOneMebibyte) {
  ASSERT_TRUE(owner_->Request(Post("fits", 1, "/api/v1/auth/login?size=1048576")).ok());
  std::vector<StreamEvent> fits = PollAll("fits");
  // Headers, a single chunk and the terminal event. The whole body comes in one piece, since an
  // authentication response is buffered before any of it is delivered.
  ASSERT_EQ(fits.size(), 3u);
  EXPECT_EQ(fits[0].kind, "headers");
  EXPECT_EQ(fits[1].kind, "chunk");
  const std::string body = Body(fits);
  ASSERT_EQ(body.size(), 1048576u);
  for (size_t i = 0; i < body.size(); ++i) ASSERT_EQ(body[i], http_test::PatternByte(i)) << i;
  EXPECT_EQ(fits[2].outcome, "completed");

  ASSERT_TRUE(owner_->Request(Post("over", 1, "/api/v1/auth/login?size=1048577")).ok());
  std::vector<StreamEvent> over = PollAll("over");
  // Not even the headers are delivered when the body is too long, so the page never sees a partial
  // authentication response.
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].outcome, "failed");
  EXPECT_NE(over[0].error_summary.find("native authentication response exceeds bounded buffer"), std::string::npos)
      << over[0].error_summary;
}

}  // namespace
}  // namespace brindlex::http
