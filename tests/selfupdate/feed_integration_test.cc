// The feed walk and the download over HTTPS: retries and their waits,
// redirects, failover between feeds and origins, time-outs and cancellation.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "build_settings/bundle_identifier.h"
#include "core/http/internal/transport.h"
#include "core/selfupdate/feed.h"
#include "core/selfupdate/internal/feed_check.h"
#include "core/selfupdate/internal/temp_dir.h"
#include "tests/http/loopback_https_server.h"

namespace brindlex::selfupdate::internal {
namespace {

namespace fs = std::filesystem;
using http_test::LoopbackHttpsServer;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Looked for as a substring, because the refusal arrives inside a longer message, while kMismatch
// must equal the whole error text.
constexpr const char* kRedirectRefused = "Desktop update redirect changed its trusted origin";
constexpr const char* kMismatch = "Desktop update archive size or SHA-256 mismatch";

// The running build is older than the one Manifest offers: tag v1.4.0 against v1.5.0, and another
// source commit. Both commits are 40 characters, a 7-character short commit plus 33 filler
// letters, so the short form is a prefix of the full one.
App Running() {
  return App{.build = {"v1.4.0", "0123456", "2026-12-12 18:12:46"},
             .source_commit = "0123456" + std::string(33, 'a'),
             .arch = "arm64",
             .source_state = "clean",
             .executable_sha256 = std::string(64, 'e')};
}

// The URL goes into the JSON unescaped, so it must hold no quote or backslash. The arch has to
// equal policy_.arch for the offer to apply. The digest is filler, which is enough for checks that
// never fetch the archive.
std::string Manifest(const std::string& archive_url) {
  return R"({"format":1,"product":")" + std::string(kBundleIdentifier) +
         R"(","arch":"arm64","source_commit":"89abcde)" + std::string(33, 'b') +
         R"(","tag":"v1.5.0","commit":"89abcde","build_time":"2026-12-13 08:00:00","url":")" + archive_url +
         R"(","sha256":")" + std::string(64, 'f') + R"(","size":10})";
}

// An answer of the scripted server, as JSON.
std::string Answer(int status, const std::string& headers = "[]", const std::string& extra = "") {
  // headers is a JSON array of name and value pairs, and extra must bring its own leading comma.
  // Answer(429, [["Retry-After","5"]]) gives {"status":429,"headers":[["Retry-After","5"]]}.
  return R"({"status":)" + std::to_string(status) + R"(,"headers":)" + headers + extra + "}";
}
std::string Redirect(const std::string& location) { return Answer(302, R"([["Location",")" + location + R"("]])"); }
std::string Body(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    // Only quotes and backslashes are escaped, so {"format":1 becomes {\"format\":1. A line break
    // would go through raw and spoil the script's JSON, which is why Manifest builds a single
    // line.
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"body":")" + escaped + R"("})";
}

// A port on 127.0.0.1 where nothing listens, or (with listening) where the
// kernel accepts connections that nobody ever answers.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The address was bound with port 0, so the kernel chose a free port, and getsockname is the
    // way to learn which one.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // A listening socket completes the TCP connection from its backlog, but nobody accepts it, so
    // the TLS handshake gets no reply and the client has to time out. Closing the socket instead
    // gives the port back, and a connection to it is refused at once.
    if (listening) {
      ::listen(fd_, 16);
    } else {
      ::close(fd_);
      // Marks the descriptor as gone, so the destructor does not close a number that may by then
      // belong to another file.
      fd_ = -1;
    }
  }
  ~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The two servers live for the whole suite, while policy, hooks and recorded waits are new for
// each test. Scripts stay on the servers between tests, so a test scripts each name it uses again;
// the expected request counts rely on Script starting the count anew.
class FeedIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    a_ = LoopbackHttpsServer::Start(&error).release();
    ASSERT_NE(a_, nullptr) << error;
    b_ = LoopbackHttpsServer::Start(&error).release();
    ASSERT_NE(b_, nullptr) << error;
    anchors_ = new TempDir();
    std::ofstream out(*anchors_ / "ca.pem");
    // The trust hook takes a single file, so the CA certificates of both servers are joined into
    // one PEM file. Without both, failover from one server to the other would end in a certificate
    // error.
    for (const LoopbackHttpsServer* s : {a_, b_}) out << std::ifstream(s->ca_file()).rdbuf();
    // Flushes the certificates to disk before the transport is given the path.
    out.close();
    http::internal::SetTestTrustAnchorFile(*anchors_ / "ca.pem");
  }
  static void TearDownTestSuite() {
    http::internal::SetTestTrustAnchorFile("");
    delete a_;
    delete b_;
    delete anchors_;
  }

  FeedIntegrationTest() {
    policy_.arch = "arm64";
    policy_.bucket = 0;
    // Stands in for sleeping: a wait is recorded and returns at once, so a Retry-After of 120
    // seconds costs no time. Returning the context's error lets a cancelled context end the wait
    // as a real one would.
    hooks_.wait = [this](const Context& ctx, Duration d) {
      {
        std::lock_guard lock(mu_);
        waits_.push_back(d);
      }
      // Runs outside the lock, so the callback may call Waits, and before ctx.Err() is read, so a
      // callback that cancels the context ends this very wait.
      if (on_wait_) on_wait_();
      return ctx.Err();
    };
    hooks_.now = [] { return std::chrono::system_clock::now(); };
  }

  std::vector<Duration> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::pair<std::optional<Package>, Error> RunCheck(const Context& ctx = Context::Background()) {
    return CheckWith(ctx, Running(), policy_, hooks_);
  }
  // A server's valid manifest whose archive is on that server.
  static void ServeManifest(const LoopbackHttpsServer* s, const std::string& name) {
    // The archive URL carries the serving server's own origin, so a test can tell from
    // package->url whose manifest was taken.
    s->Script(name, "[" + Body(Manifest(s->origin() + "/script/archive")) + "]");
  }

  static LoopbackHttpsServer* a_;
  static LoopbackHttpsServer* b_;
  static TempDir* anchors_;
  Policy policy_;
  FetchHooks hooks_;
  std::function<void()> on_wait_;
  std::mutex mu_;
  std::vector<Duration> waits_;  // guarded by mu_
};

LoopbackHttpsServer* FeedIntegrationTest::a_ = nullptr;
LoopbackHttpsServer* FeedIntegrationTest::b_ = nullptr;
TempDir* FeedIntegrationTest::anchors_ = nullptr;

TEST_F(FeedIntegrationTest, TooManyRequestsWaitsRetriesAndFailsOver) {
  struct Case {
    const char* name;
    std::string answers;
    std::vector<Duration> waits;
    int requests;
  };
  // The last scripted answer repeats, so a single 429 can serve three requests. Three tries are
  // the limit for one feed and the third is followed by no wait. Retry-After is capped, 500
  // becoming 120 seconds; without the header the waits are 1 and then 2 seconds. A 500 or 503
  // moves to the fallback without waiting.
  for (const Case& c : std::vector<Case>{
           {"429 after 5 s, then 500", "[" + Answer(429, R"([["Retry-After","5"]])") + "," + Answer(500) + "]",
            {seconds(5)}, 2},
           {"429 three times, 5 then 500", "[" + Answer(429, R"([["Retry-After","5"]])") + "," +
                                               Answer(429, R"([["Retry-After","500"]])") + "]",
            {seconds(5), seconds(120)}, 3},
           {"429 without Retry-After", "[" + Answer(429) + "]", {seconds(1), seconds(2)}, 3},
           {"503 moves on at once", "[" + Answer(503) + "]", {}, 1},
       }) {
    waits_.clear();
    a_->Script("feed", c.answers);
    ServeManifest(b_, "feed");
    policy_.feed = a_->origin() + "/script/feed";
    policy_.fallback_feed = b_->origin() + "/script/feed";
    auto [package, err] = RunCheck();
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    ASSERT_TRUE(package) << c.name;
    EXPECT_EQ(package->url, b_->origin() + "/script/archive") << c.name;
    EXPECT_EQ(Waits(), c.waits) << c.name;
    EXPECT_EQ(a_->ScriptRequests("feed"), c.requests) << c.name;
  }
}

TEST_F(FeedIntegrationTest, NotFoundEndsTheCheckAndTheRunningBuildStopsTheWalk) {
  a_->Script("feed", "[" + Answer(404) + "]");
  ServeManifest(b_, "feed");
  policy_.feed = a_->origin() + "/script/feed";
  policy_.fallback_feed = b_->origin() + "/script/feed";
  auto [package, err] = RunCheck();
  EXPECT_EQ(err.text(), "Desktop update source returned HTTP 404");
  // The fallback has a valid manifest ready, so zero requests shows that the 404 itself ended the
  // walk.
  EXPECT_EQ(b_->ScriptRequests("feed"), 0);

  App running = Running();
  a_->Script("feed", "[" + Body(Manifest(a_->origin() + "/script/archive")) + "]");
  // The running commit now equals the manifest's, although the tag is still v1.4.0. The result is
  // neither a package nor an error, and the fallback is not asked for a second opinion.
  running.source_commit = "89abcde" + std::string(33, 'b');
  auto [none, no_error] = CheckWith(Context::Background(), running, policy_, hooks_);
  EXPECT_FALSE(none);
  EXPECT_FALSE(no_error) << no_error.text();
  EXPECT_EQ(b_->ScriptRequests("feed"), 0);
}

TEST_F(FeedIntegrationTest, RedirectsKeepTheirOrigin) {
  const std::string a = a_->origin();
  const std::string plain = "http://127.0.0.1:" + std::to_string(a_->port());
  // Both variants reach for the same port as the real origin, so only the scheme or the host name
  // differs and the refusal cannot come from the port.
  const std::string other = "https://localhost:" + std::to_string(a_->port());
  ServeManifest(a_, "ok");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> hops;  // script name, location
    bool followed;
  };
  // Two redirects are followed, and the second shows that a relative location is resolved against
  // the current origin. A third is refused even within the origin, and one step to another host
  // name or to plain HTTP is enough for refusal.
  for (const Case& c : std::vector<Case>{
           {"two within the origin", {{"r1", a + "/script/r2"}, {"r2", "/script/ok"}}, true},
           {"a third within the origin",
            {{"r1", a + "/script/r2"}, {"r2", a + "/script/r3"}, {"r3", a + "/script/ok"}},
            false},
           {"another host", {{"r1", other + "/script/ok"}}, false},
           {"https to http", {{"r1", plain + "/script/ok"}}, false},
       }) {
    waits_.clear();
    for (const auto& [name, location] : c.hops) a_->Script(name, "[" + Redirect(location) + "]");
    policy_.feed = a + "/script/r1";
    // With no fallback the error of the first feed is the one returned.
    policy_.fallback_feed = "";
    auto [package, err] = RunCheck();
    if (c.followed) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      EXPECT_TRUE(package) << c.name;
      continue;
    }
    EXPECT_NE(err.text().find(kRedirectRefused), std::string::npos) << c.name << ": " << err.text();
    EXPECT_NE(err.text().find("[update-location]"), std::string::npos) << c.name << ": " << err.text();
    // The message shows a placeholder where the address would be, so the server's address must not
    // appear anywhere in it.
    EXPECT_EQ(err.text().find("127.0.0.1"), std::string::npos) << c.name << ": " << err.text();
    // A refused redirect is retried like a transport failure: three tries, with 250 ms and 500 ms
    // between them.
    EXPECT_EQ(Waits(), (std::vector<Duration>{milliseconds(250), milliseconds(500)})) << c.name;
  }
}

TEST_F(FeedIntegrationTest, TransportFailuresRetryAndTheClientTimeOutIsOneOfThem) {
  LoopbackPort closed(false), silent(true);
  // The silent port never answers, so every one of its three tries lasts until this limit; one
  // second keeps the test short.
  hooks_.request_timeout = seconds(1);
  for (const LoopbackPort* port : {&closed, &silent}) {
    waits_.clear();
    policy_.feed = port->origin() + "/latest.json";
    auto [package, err] = RunCheck();
    ASSERT_TRUE(err);
    EXPECT_TRUE(isTransientTransportError(err)) << err.text();
    // The client's own request limit counts as a transient transport failure and must stay
    // distinct from ErrTimeout, or it would not be retried.
    EXPECT_FALSE(Is(err, ErrTimeout())) << err.text();
    EXPECT_TRUE(err.text().starts_with("Desktop client update: Get \"[update-location]\": ")) << err.text();
    EXPECT_EQ(Waits(), (std::vector<Duration>{milliseconds(250), milliseconds(500)}));
  }
}

TEST_F(FeedIntegrationTest, CancellationDuringAWait) {
  LoopbackPort closed(false);
  struct Case {
    const char* name;
    std::string first_feed;
    bool holds_429;
  };
  a_->Script("busy", "[" + Answer(429, R"([["Retry-After","30"]])") + "]");
  for (const Case& c : std::vector<Case>{
           {"after a transport failure", closed.origin() + "/latest.json", false},
           {"after 429", a_->origin() + "/script/busy", true},
       }) {
    ServeManifest(b_, "feed");
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The first wait cancels the context, so the cancellation lands between two tries. The lambda
    // keeps its own copy of cancel because on_wait_ outlives this pass of the loop.
    on_wait_ = [cancel = cancel] { cancel(Error()); };
    policy_.feed = c.first_feed;
    policy_.fallback_feed = b_->origin() + "/script/feed";
    auto [package, err] = RunCheck(ctx);
    EXPECT_FALSE(package) << c.name;
    EXPECT_TRUE(Is(err, ErrCancelled())) << c.name << ": " << err.text();
    // After a transport failure the cancelled walk must stop before the fallback, which would have
    // answered with a valid manifest. For the 429 case only the cancelled result is checked.
    if (!c.holds_429) {
      EXPECT_EQ(b_->ScriptRequests("feed"), 0) << c.name << ": no other feed is asked";
    }
  }
  on_wait_ = nullptr;
}

TEST_F(FeedIntegrationTest, DownloadFailsOverToTheFeedOrigin) {
  const std::string exact = "0123456789";
  a_->WriteFile("exact.zip", exact);
  b_->WriteFile("exact.zip", exact);
  a_->WriteFile("short.zip", exact.substr(0, 9));
  b_->WriteFile("short.zip", exact.substr(0, 9));
  a_->WriteFile("long.zip", exact + "A");
  const std::string file_exact = R"([{"file":"exact.zip"}])";
  TempDir dir;
  const std::string destination = dir / "package.zip";
  struct Case {
    const char* name;
    std::string a_answers, b_answers;
    bool existing_file;
    const char* want;
    int b_requests;
  };
  // The archive is asked for at its own origin first and then at the feed's. A wrong length, a
  // stalled body or a file already at the destination leads to the second origin, while a 404 ends
  // the download at the first.
  for (const Case& c : std::vector<Case>{
           {"exact at the first origin", file_exact, file_exact, false, "", 0},
           {"one byte short at both", R"([{"file":"short.zip"}])", R"([{"file":"short.zip"}])", false, kMismatch,
            1},
           {"one byte long, then exact", R"([{"file":"long.zip"}])", file_exact, false, "", 1},
           {"stalled body, then exact", R"([{"body":"0123","hold":true}])", file_exact, false, "", 1},
           {"a file in the way, then exact", file_exact, file_exact, true, "", 1},
           {"404 does not fail over", "[" + Answer(404) + "]", file_exact, false,
            "Desktop update source returned HTTP 404", 0},
       }) {
    a_->Script("archive", c.a_answers);
    b_->Script("archive", c.b_answers);
    if (c.existing_file) dir.Write("package.zip", "in the way");
    // Size and digest describe the ten bytes of exact, so the nine-byte and eleven-byte files must
    // both be rejected.
    Package package;
    package.url = a_->origin() + "/script/archive";
    package.size = 10;
    package.sha256 = "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882";
    // Only the origin of this feed matters here: the second attempt asks b_ for the archive under
    // the same path, /script/archive.
    policy_.feed = b_->origin() + "/script/feed";
    policy_.fallback_feed = "";
    // Ends the held body, which sends 4 of 10 bytes and then stays open.
    hooks_.request_timeout = seconds(2);
    Error err = downloadWith(Context::Background(), destination, policy_, package, hooks_);
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_EQ(b_->ScriptRequests("archive"), c.b_requests) << c.name;
    // An empty want stands for success, where the complete file must be in place. After a failure
    // nothing may be left at the destination, not even a partial file.
    if (*c.want == '\0') {
      EXPECT_EQ(dir.Read("package.zip"), exact) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(destination)) << c.name;
    }
    // A file left by one case would be in the way of the next and change its result.
    fs::remove(destination);
  }
}

}  // namespace
}  // namespace brindlex::selfupdate::internal
