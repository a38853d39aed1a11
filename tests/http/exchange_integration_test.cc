// One exchange driven a round at a time against a real HTTPS server on
// 127.0.0.1, as a poller drives it: a sink that takes only a few chunks at a
// time holds the transfer back, and the body still arrives whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/http/internal/transport.h"
#include "tests/http/loopback_https_server.h"

namespace brindlex::http::internal {
namespace {

using http_test::LoopbackHttpsServer;

// Takes at most `capacity` chunks until the test drains it, and asks the
// driving thread to stop as soon as it holds one.
class BoundedSink : public ResponseSink {
 public:
  explicit BoundedSink(size_t capacity) : capacity_(capacity) {}

  Error OnResponse(int status, HeaderList) override {
    status_ = status;
    return {};
  }
  Error OnBody(std::string bytes) override {
    EXPECT_LE(bytes.size(), 32768u);
    held_.push_back(std::move(bytes));
    most_held_ = std::max(most_held_, held_.size());
    return {};
  }
  size_t Room() override { return capacity_ - std::min(capacity_, held_.size()); }
  bool Yield() override { return !held_.empty(); }

  void Drain(std::string& into) {
    for (const std::string& chunk : held_) into += chunk;
    held_.clear();
  }
  int status() const { return status_; }
  size_t most_held() const { return most_held_; }

 private:
  const size_t capacity_;
  std::vector<std::string> held_;
  size_t most_held_ = 0;
  int status_ = 0;
};

TEST(ExchangeIntegrationTest, SinkWithoutRoomHoldsTheTransferBackAndLosesNoByte) {
  std::string error;
  std::unique_ptr<LoopbackHttpsServer> server = LoopbackHttpsServer::Start(&error);
  ASSERT_NE(server, nullptr) << error;
  SetTestTrustAnchorFile(server->ca_file());
  Client client(ProxyEnvironment{});
  // 4 MiB comes in reads of up to 16 KiB, many to a round: a sink of two
  // chunks is full within most rounds, one of sixteen within some.
  constexpr size_t kSize = 4 << 20;
  std::string expected(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) expected[i] = http_test::PatternByte(i);
  for (size_t capacity : {2u, 3u, 16u}) {
    OutgoingRequest request;
    request.method = "GET";
    request.url = server->origin() + "/api/v1/bytes?size=" + std::to_string(kSize);
    request.scheme = "https";
    request.hostname = "127.0.0.1";
    request.port = std::to_string(server->port());
    BoundedSink sink(capacity);
    const Context ctx = Context::Background();
    Exchange exchange(client, ctx, request, sink);
    std::string body;
    // Every drive that stops early hands over at least one chunk.
    size_t drives = 0;
    while (!exchange.Drive(true)) {
      ASSERT_LT(++drives, kSize) << capacity;
      sink.Drain(body);
    }
    sink.Drain(body);
    EXPECT_FALSE(exchange.result().error) << capacity << ": " << exchange.result().error.text();
    EXPECT_EQ(sink.status(), 200) << capacity;
    EXPECT_LE(sink.most_held(), capacity);
    EXPECT_TRUE(body == expected) << capacity << ": " << body.size() << " bytes";
  }
  SetTestTrustAnchorFile("");
}

}  // namespace
}  // namespace brindlex::http::internal
