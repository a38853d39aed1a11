// The HTTP channel as the host reaches it: commands through DesktopCall
// against a real HTTPS server on 127.0.0.1.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/bridge/desktop_bridge.h"
#include "core/http/internal/transport.h"
#include "tests/http/loopback_https_server.h"
#include "tests/support/desktop_call.h"

namespace brindlex {
namespace {

using http_test::LoopbackHttpsServer;

using test_support::Call;
using test_support::Member;
using test_support::Reply;


// Drives asynchronous HTTP requests through JSON commands and checks the events that come back.
// Setup starts a server, makes the bridge trust its certificate, initializes it from a temporary
// config file and opens document epoch 1. Each test then sends a request, which is only
// acknowledged, and learns its result by polling under the same request id until a terminal event.
// The bridge must be initialized and hold an open document before a request is sent, and teardown
// shuts it down before its home directory is removed.
class BridgeHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = LoopbackHttpsServer::Start(&error);
    ASSERT_NE(server_, nullptr) << error;
    http::internal::SetTestTrustAnchorFile(server_->ca_file());
    char dir_template[] = "/tmp/bridge-http-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    home_ = dir_template;
    ::setenv("HOME", home_.c_str(), 1);
    const std::string config = home_ + "/desktop.toml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before initialize is told to read it.
    std::ofstream(config) << "[cloud]\nbase_url = \"" << server_->origin() << "\"\n";
    Reply init = Call(R"({"operation":"initialize","config_path":")" + config + R"("})");
    ASSERT_EQ(init.Get("error_code"), nullptr) << init.text;
    ASSERT_EQ(Call(R"({"operation":"begin_document","document_epoch":1})").text, "{}");
  }

  void TearDown() override {
    Call(R"({"operation":"shutdown","shutdown_budget_ms":3000})");
    std::system(("rm -rf '" + home_ + "'").c_str());
  }

  // Sends a GET-style request without a body under epoch 1 and generation 1. An empty object in
  // reply means only that the request was accepted; status, data and failures arrive later through
  // PollAll.
  void Request(const std::string& id, const std::string& path_and_query) {
    const std::string request = R"({"request_id":")" + id + R"(","generation":1,"url":")" + server_->origin() +
                                path_and_query + R"(","body":{"kind":"none"},"environment":")" +
                                server_->origin() + R"(/api/v1"})";
    Reply reply = Call(R"({"operation":"http_request","document_epoch":1,"request":)" + request + "}");
    ASSERT_EQ(reply.text, "{}");
  }

  // The polled events up to and including the terminal one, as replies.
  std::vector<Reply> PollAll(const std::string& id) {
    std::vector<Reply> events;
    // The bound turns a stream that never reaches its terminal event into a failed expectation in
    // the caller instead of an endless loop.
    for (int i = 0; i < 10000; ++i) {
      Reply reply = Call(R"({"operation":"http_poll","document_epoch":1,"request_id":")" + id + R"("})");
      const json::Value* result = reply.Get("result");
      EXPECT_NE(result, nullptr) << reply.text;
      if (result == nullptr) break;
      events.push_back(reply);
      if (Member(*result, "kind") == "terminal") break;
    }
    return events;
  }

  std::unique_ptr<LoopbackHttpsServer> server_;
  std::string home_;
};

TEST_F(BridgeHttpTest, StreamsHeadersChunksAndCompletion) {
  Request("r1", "/api/v1/bytes?size=100000&chunk=7000");
  std::vector<Reply> events = PollAll("r1");
  ASSERT_GE(events.size(), 3u);
  const json::Value& headers = *events.front().Get("result");
  EXPECT_EQ(Member(headers, "kind"), "headers");
  ASSERT_NE(headers.Find("status"), nullptr);
  EXPECT_EQ(headers.Find("status")->number_text(), "200");

  std::string body;
  // Skips the headers event at the front and the terminal event at the back, so whatever lies
  // between must be a chunk.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    const json::Value& chunk = *events[i].Get("result");
    ASSERT_EQ(Member(chunk, "kind"), "chunk") << events[i].text;
    Result<std::string> bytes = encoding::Base64DecodeStrict(Member(chunk, "data_base64"));
    ASSERT_TRUE(bytes.has_value());
    // The limit applies to decoded bytes, not to the longer base64 text. At 32768 bytes at most, a
    // body of 100000 needs at least four chunks.
    EXPECT_LE(bytes->size(), 32768u);
    body += *bytes;
  }
  ASSERT_EQ(body.size(), 100000u);
  // Comparing each byte with its position's pattern catches chunks that were swapped or repeated,
  // which the size check alone could miss.
  for (size_t i = 0; i < body.size(); ++i) ASSERT_EQ(body[i], http_test::PatternByte(i)) << i;

  const json::Value& terminal = *events.back().Get("result");
  EXPECT_EQ(Member(terminal, "outcome"), "completed") << events.back().text;
  EXPECT_EQ(events.back().Get("error_code"), nullptr);
}

TEST_F(BridgeHttpTest, RedirectInsideTheOriginIsDeliveredAndOneOutsideFails) {
  Request("inside", "/api/v1/status?code=302&location=/api/v1/echo");
  std::vector<Reply> inside = PollAll("inside");
  ASSERT_FALSE(inside.empty());
  const json::Value& headers = *inside.front().Get("result");
  EXPECT_EQ(headers.Find("status")->number_text(), "302");
  EXPECT_NE(std::string(headers.Find("headers")->raw()).find(R"(["Location","/api/v1/echo"])"),
            std::string::npos)
      << inside.front().text;
  EXPECT_EQ(Member(*inside.back().Get("result"), "outcome"), "completed");

  // A location on another origin ends the request as failed, while the relative one above stays
  // inside and is handed over as a plain 302.
  Request("outside", "/api/v1/status?code=302&location=https://elsewhere.example/api/v1/x");
  std::vector<Reply> outside = PollAll("outside");
  ASSERT_FALSE(outside.empty());
  const json::Value& terminal = *outside.back().Get("result");
  EXPECT_EQ(Member(terminal, "outcome"), "failed") << outside.back().text;
  EXPECT_NE(Member(terminal, "error_summary").find("native redirect rejected"), std::string::npos)
      << outside.back().text;
}

TEST_F(BridgeHttpTest, CancelEndsAnUnpolledStreamingBody) {
  Request("held", "/api/v1/hold?first=4096");
  // Cancelled before the first poll, so the terminal event has to be produced without the host
  // draining anything. Events queued earlier may still precede it, hence only the last is checked.
  ASSERT_EQ(Call(R"({"operation":"http_cancel","document_epoch":1,"request_id":"held"})").text, "{}");
  std::vector<Reply> events = PollAll("held");
  ASSERT_FALSE(events.empty());
  const json::Value& terminal = *events.back().Get("result");
  EXPECT_EQ(Member(terminal, "outcome"), "cancelled") << events.back().text;
  EXPECT_EQ(Member(terminal, "error_code"), "native_request_cancelled");
}

TEST_F(BridgeHttpTest, StalePollIsSupersededAfterANewDocument) {
  Request("old", "/api/v1/hold?first=16");
  ASSERT_EQ(Call(R"({"operation":"begin_document","document_epoch":2})").text, "{}");
  // The request was valid under epoch 1, but epoch 2 has replaced that document. The poll is
  // answered with a top-level error, not with a terminal event.
  Reply stale = Call(R"({"operation":"http_poll","document_epoch":1,"request_id":"old"})");
  EXPECT_EQ(stale.String("error_code"), "desktop_document_superseded") << stale.text;
}

}  // namespace
}  // namespace brindlex
