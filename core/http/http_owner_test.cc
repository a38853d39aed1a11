/*
 * Drives an HTTPOwner through the sequence a page follows: Request registers an identity, Poll
 * blocks for its events up to the terminal one, and Close followed by WaitClosed ends the owner.
 * The fixture gives each of its tests a new owner without a credential store. Get builds a request
 * the owner accepts, so a refusal case changes one thing and checks the exact error text. Accepted
 * requests fail at the connection, which yields a terminal event without a server.
 */
#include "core/http/http_owner.h"

#include <gtest/gtest.h>

#include <string>

#include "core/cloudroute/origin.h"
#include "core/http/internal/test_config.h"

namespace brindlex::http {
namespace {

// Nothing listens on port 1 of the loopback address, so the workers these
// tests start end at once with a failed connection.
constexpr char kBase[] = "https://127.0.0.1:1";
// The environment an owner configured with kBase accepts: the base address plus the API path. The
// same path on port 2 is refused below.
constexpr char kEnvironment[] = "https://127.0.0.1:1/api/v1";

config::Config MakeConfig(std::string base_url) { return internal::MakeTestConfig(std::move(base_url)); }

// The method is left empty, which the owner accepts; the generation must be positive.
HTTPRequest Get(std::string id, uint64_t generation, std::string path = "/api/v1/x") {
  HTTPRequest r;
  r.request_id = std::move(id);
  r.generation = generation;
  r.url = kBase + path;
  r.body.kind = "none";
  r.environment = kEnvironment;
  return r;
}

class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<HTTPOwner>> made = HTTPOwner::NewHTTPOwner(nullptr, MakeConfig(kBase));
    ASSERT_TRUE(made.has_value()) << made.error().text();
    owner_ = *made;
  }
  // Close has to come first, because WaitClosed fails on an open owner. A test that has already
  // closed the owner loses nothing by closing it again here.
  void TearDown() override {
    owner_->Close();
    EXPECT_TRUE(owner_->WaitClosed(std::chrono::steady_clock::now() + std::chrono::seconds(30)).ok());
  }

  // Polls until the terminal event, which it returns.
  StreamEvent Drain(std::string_view id) {
    for (;;) {
      auto [event, err] = owner_->Poll(id);
      EXPECT_TRUE(err.ok()) << err.text();
      // A missing event or an error also ends the loop, so a broken request cannot keep it
      // spinning. Without an event the caller gets a default one, whose empty outcome does not
      // match "failed".
      if (!event || err || event->kind == "terminal") return event.value_or(StreamEvent{});
    }
  }

  std::shared_ptr<HTTPOwner> owner_;
};

TEST(NewHTTPOwnerTest, RefusesAnInvalidConfiguration) {
  Result<std::shared_ptr<HTTPOwner>> made = HTTPOwner::NewHTTPOwner(nullptr, MakeConfig("http://127.0.0.1:1"));
  ASSERT_FALSE(made.has_value());
  // The constructor passes on the text of Validate unchanged; calling Validate again keeps its
  // wording out of this test.
  EXPECT_EQ(made.error().text(), MakeConfig("http://127.0.0.1:1").Validate().text());
}

TEST(NewHTTPOwnerTest, AutomaticRoutingServesTheProductionRealm) {
  Result<std::shared_ptr<HTTPOwner>> made = HTTPOwner::NewHTTPOwner(nullptr, MakeConfig("auto"));
  ASSERT_TRUE(made.has_value()) << made.error().text();
  std::shared_ptr<HTTPOwner> owner = *made;
  HTTPRequest r = Get("r", 1);
  r.url = cloudroute::GlobalProdOrigin() + "/api/v1/x";
  r.environment = "realm:prod";
  // Validation passes for a trusted production host other than the origin;
  // closing first keeps the request off the network.
  owner->Close();
  EXPECT_EQ(owner->Request(r).text(), "native HTTP owner is closed");
  r.environment = kEnvironment;
  // The owner is still closed, yet the environment error wins. Validation therefore runs before
  // the closed check, which is why the closed error above proves that the production request
  // itself was valid.
  EXPECT_EQ(owner->Request(r).text(), "native credential environment differs from production realm");
}

TEST_F(OwnerTest, RefusalsBeforeRegistration) {
  struct Case {
    std::string name;
    HTTPRequest request;
    std::string want;
  };
  // Each case starts from its own accepted request, so the one change is what causes the refusal.
  auto with = [](auto change) {
    HTTPRequest r = Get("r", 1);
    change(r);
    return r;
  };
  // In the first case the host is right, but a URL with nothing after "/api/v1/" still counts as
  // outside the origin.
  const Case cases[] = {
      {"outside the origin", with([](HTTPRequest& r) { r.url = std::string(kBase) + "/api/v1/"; }),
       "native Cloud URL is outside the configured origin"},
      {"environment of another origin", with([](HTTPRequest& r) { r.environment = "https://127.0.0.1:2/api/v1"; }),
       "native credential environment differs from configured Cloud origin"},
      {"no identity", with([](HTTPRequest& r) { r.request_id.clear(); }),
       "native request identity and positive generation are required"},
      {"unknown body kind", with([](HTTPRequest& r) { r.body.kind = "json"; }),
       "native request body kind is unsupported"},
      {"method that is not a token", with([](HTTPRequest& r) { r.method = "GET /x"; }),
       "create native Cloud request: invalid method"},
      {"cookie in lower case", with([](HTTPRequest& r) { r.headers = {{"X-A", "1"}, {"cookie", "a=b"}}; }),
       "native caller must not supply Cookie or Host headers"},
      {"header name that is not a token", with([](HTTPRequest& r) { r.headers = {{"X A", "1"}}; }),
       "create native Cloud request: invalid header field name"},
      {"header value with a line break", with([](HTTPRequest& r) { r.headers = {{"X-A", "1\nX-B: 2"}}; }),
       "create native Cloud request: invalid header field value for \"X-A\""},
      {"more header pairs than a request may carry",
       with([](HTTPRequest& r) { r.headers.assign(100000, {"X-A", "1"}); }),
       "create native Cloud request: too many header fields"},
      {"more form parts than a request may carry", with([](HTTPRequest& r) {
         r.body.kind = "form";
         // 100000 parts are far above kMaxFormParts (1024), so the count is refused before a part
         // is encoded.
         r.body.parts.assign(100000, FormPart{"f", "v", "", "", ""});
       }),
       "create native Cloud request: too many form parts"},
  };
  for (const Case& c : cases) EXPECT_EQ(owner_->Request(c.request).text(), c.want) << c.name;
  // None of them registered anything.
  auto [event, err] = owner_->Poll("r");
  EXPECT_EQ(err.text(), "native request is not registered");
  ASSERT_TRUE(event.has_value());
  // The event beside the error is blank: its kind is none of "headers", "chunk" or "terminal".
  EXPECT_EQ(event->kind, "");
  EXPECT_EQ(owner_->PendingRequests(), 0u);
}

TEST_F(OwnerTest, IdentityStaysTakenUntilItsTerminalEventIsPolled) {
  ASSERT_TRUE(owner_->Request(Get("a", 1)).ok());
  // The connection may have failed by now, but its terminal event has not been polled, so the
  // identity is still taken.
  EXPECT_EQ(owner_->Request(Get("a", 1)).text(), "native request identity is already registered");
  const StreamEvent terminal = Drain("a");
  EXPECT_EQ(terminal.outcome, "failed");
  EXPECT_EQ(terminal.error_code, "native_http_failed");
  EXPECT_NE(terminal.error_summary.find("perform native Cloud request"), std::string::npos) << terminal.error_summary;
  EXPECT_EQ(owner_->Poll("a").second.text(), "native request is not registered");
  // The identity is free again, and generation 1 may repeat because it is not lower than the last
  // one accepted.
  EXPECT_TRUE(owner_->Request(Get("a", 1)).ok());
  Drain("a");
}

// The limit is shared by all identities of one owner: after 5 a 4 is refused and another 5 passes,
// and after 6 a 5 is refused too.
TEST_F(OwnerTest, GenerationNeverGoesDown) {
  ASSERT_TRUE(owner_->Request(Get("g5", 5)).ok());
  EXPECT_EQ(owner_->Request(Get("g4", 4)).text(), "native authentication generation superseded");
  EXPECT_TRUE(owner_->Request(Get("g5b", 5)).ok());
  EXPECT_TRUE(owner_->Request(Get("g6", 6)).ok());
  EXPECT_EQ(owner_->Request(Get("g5c", 5)).text(), "native authentication generation superseded");
  // The refused g4 and g5c are left out, as they have no terminal event to wait for.
  for (const char* id : {"g5", "g5b", "g6"}) Drain(id);
}

TEST_F(OwnerTest, CancelOfUnknownIdentityDoesNothing) {
  owner_->Cancel("never");
  EXPECT_EQ(owner_->PendingRequests(), 0u);
}

TEST_F(OwnerTest, WaitClosedNeedsAClosedOwner) {
  EXPECT_EQ(owner_->WaitClosed(std::chrono::steady_clock::now()).text(), "native HTTP owner has not been closed");
  owner_->Close();
  owner_->Close();
  // The deadline has already come, but no request is running, so there is nothing to wait for.
  EXPECT_TRUE(owner_->WaitClosed(std::chrono::steady_clock::now()).ok());
  EXPECT_EQ(owner_->Request(Get("late", 1)).text(), "native HTTP owner is closed");
}

}  // namespace
}  // namespace brindlex::http
