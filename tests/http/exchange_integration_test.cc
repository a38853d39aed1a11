// One exchange driven a round at a time against a real HTTPS server on
// 127.0.0.1, as a poller drives it: a sink that takes only a few chunks at a
// time holds the transfer back, and the body still arrives whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// A response written in one go comes in several TLS records, which OpenSSL
// reads ahead in one system call: the last ones then wait in its buffer with
// the socket drained. Every response must still arrive whole, whether the
// exchange is driven through to its end or a round at a time, on a fresh
// connection and on one kept alive (which reads ahead from its first byte,
// a header that spans records included).
TEST(ExchangeIntegrationTest, ResponseWhoseLastRecordsWaitInTheReadAheadArrivesWhole) {
  std::string error;
  std::unique_ptr<LoopbackHttpsServer> server = LoopbackHttpsServer::Start(&error);
  ASSERT_NE(server, nullptr) << error;
  SetTestTrustAnchorFile(server->ca_file());
  server->Script("wide", R"([{"headers": [["X-Wide", ")" + std::string(40000, 'w') + R"("]], "size": 3}])");
  Client client(ProxyEnvironment{});
  struct Case {
    std::string path;
    size_t size;  // of the body
  };
  auto bytes = [](size_t size) {
    return Case{"/api/v1/bytes?size=" + std::to_string(size) + "&chunk=" + std::to_string(size), size};
  };
  // One byte; a record and a byte; several records; more records than the
  // read buffer holds; a header of three records.
  const std::vector<Case> cases = {bytes(1), bytes(16385), bytes(40000), bytes(1000000), {"/script/wide", 3}};
  for (int repeat = 0; repeat < 3; ++repeat) {
    for (bool yielding : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << ", yielding " << yielding << ", repeat " << repeat);
        OutgoingRequest request;
        request.method = "GET";
        request.url = server->origin() + c.path;
        request.scheme = "https";
        request.hostname = "127.0.0.1";
        request.port = std::to_string(server->port());
        BoundedSink sink(yielding ? 16 : SIZE_MAX);
        // A response held back for good ends here, as a failure, not as a
        // hang.
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
        std::string body;
        {
          Exchange exchange(client, ctx, request, sink);
          size_t drives = 0;
          while (!exchange.Drive(yielding)) {
            ASSERT_LT(++drives, c.size + 2);
            sink.Drain(body);
          }
          sink.Drain(body);
          ASSERT_FALSE(exchange.result().error) << exchange.result().error.text();
        }
        cancel(Error());
        EXPECT_EQ(sink.status(), 200);
        ASSERT_EQ(body.size(), c.size);
        for (size_t i = 0; i < body.size(); ++i) ASSERT_EQ(body[i], http_test::PatternByte(i)) << i;
      }
    }
  }
  SetTestTrustAnchorFile("");
}

}  // namespace
}  // namespace brindlex::http::internal
