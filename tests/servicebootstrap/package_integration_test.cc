// The installation steps against a real HTTPS server on 127.0.0.1: the index
// walk, the package download with its progress and proof, and the signature
// and launch tools run within their budgets.
#include <gtest/gtest.h>

#include <thread>

#include "core/servicebootstrap/package.h"
#include "tests/servicebootstrap/fixture.h"

// Records below name only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace brindlex::servicebootstrap {
namespace {

using testing::Answer;
using testing::JsonBody;
using testing::TempDir;

// Runs the index fetch, archive download, signature check and app launch against a server, a
// temporary directory and a tool set built anew for each test. A case scripts answers under a
// name, points the policy or index at that name through Url, calls the function and compares the
// error text word for word. The signature and launch cases instead read tools.log in dir_, where
// the tools record their command lines. Script replaces what a name answers, so one test can reuse
// a URL for several cases.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::BootstrapServer::Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the cases use server_
    // without checking it.
    ASSERT_NE(server_, nullptr);
    policy_.arch = "arm64";
    policy_.team = "ZQ3RW8XM5P";
    tools_ = testing::LoggingTools(dir_);
  }

  std::unique_ptr<testing::BootstrapServer> server_;
  TempDir dir_;
  Policy policy_;
  Tools tools_;
};

TEST_F(PackageTest, IndexWalkMovesOnAfterAFailedLocation) {
  server_->ServePackage("bytes");
  server_->http().Script("missing", "[" + Answer(404) + "]");
  policy_.feed = server_->Url("missing");
  policy_.fallback_feed = server_->Url("index");
  Result<ServiceIndex> index = fetchLatestIndex(Context::Background(), policy_, tools_);
  ASSERT_TRUE(index.has_value()) << index.error().text();
  EXPECT_EQ(index->version, "2.1.0");
  EXPECT_EQ(server_->http().ScriptRequests("missing"), 1) << "no retry of the same location";

  // Both locations now lead to the 404 script. The walk ends without an index, and the caller gets
  // the HTTP error itself rather than a summary of the walk.
  policy_.fallback_feed = server_->Url("missing");
  Result<ServiceIndex> none = fetchLatestIndex(Context::Background(), policy_, tools_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "Service index HTTP 404");

  Result<ServiceIndex> unconfigured = fetchLatestIndex(Context::Background(), Policy{}, tools_);
  ASSERT_FALSE(unconfigured.has_value());
  EXPECT_EQ(unconfigured.error().text(), "Brindlex Service download feed is not configured");
}

TEST_F(PackageTest, CancelledWalkAsksNoFurtherLocation) {
  server_->ServePackage("bytes");
  // The answer sends an opening brace and is then held, so the fetch is still waiting for the rest
  // when the cancel arrives.
  server_->http().Script("slow", R"([{"body":"{","hold":true}])");
  policy_.feed = server_->Url("slow");
  policy_.fallback_feed = server_->Url("index");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    // Cancelling before the request arrives would test a walk that never started. The wait is
    // bounded at 500 x 10 ms, about 5 s, after which the cancel is sent anyway.
    for (int i = 0; i < 500 && server_->http().ScriptRequests("slow") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    c(Error());
  });
  Result<ServiceIndex> index = fetchLatestIndex(ctx, policy_, tools_);
  // The join comes before the assertions because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(index.has_value());
  EXPECT_TRUE(Is(index.error(), ErrCancelled())) << index.error().text();
  EXPECT_EQ(server_->http().ScriptRequests("index"), 0);
}

TEST_F(PackageTest, RedirectsStayOnHttpsAndTheIndexOrigin) {
  server_->ServePackage("bytes");
  struct Case {
    std::string name;
    std::string location;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"same origin", server_->Url("index"), true},
      {"plain http on the same host", "http://127.0.0.1:" + std::to_string(server_->http().port()) + "/script/index",
       false},
      {"another origin", "https://localhost:" + std::to_string(server_->http().port()) + "/script/index", false},
  };
  for (const Case& c : cases) {
    server_->http().Script("hop", "[" + Answer(302, R"(,"headers":[["Location",")" + c.location + R"("]])") + "]");
    policy_.feed = server_->Url("hop");
    Result<ServiceIndex> index = fetchSingleIndex(Context::Background(), policy_.feed, policy_, tools_);
    EXPECT_EQ(index.has_value(), c.accepted) << c.name << ": " << (index ? "" : index.error().text());
    // EXPECT_EQ does not end the case, so !index keeps error() from being read when a redirect was
    // followed against expectation.
    if (!c.accepted && !index) {
      EXPECT_TRUE(index.error().text().starts_with("fetch Service index: Get ")) << index.error().text();
    }
  }
}

TEST_F(PackageTest, DownloadReportsEachPerCentOnceAndProvesTheSize) {
  const std::string bytes(1000000, 'p');
  const std::string sha = testing::Sha256Hex(bytes);
  server_->http().WriteFile("pkg.bin", bytes);
  server_->http().WriteFile("short.bin", bytes.substr(1));
  server_->http().WriteFile("long.bin", bytes + "x");
  struct Case {
    std::string name;
    std::string file;
    std::string want_error;
    int last_percent;
  };
  // The index promises 1000000 bytes throughout. With 999999 received the share is 99.9999 per
  // cent, which must be reported as 99, not rounded up; with 1000001 the report must stop at 100
  // while the size check still fails.
  const std::vector<Case> cases = {
      {"exact", "pkg.bin", "", 100},
      {"one byte short", "short.bin", "Service archive size 999999 differs from expected 1000000", 99},
      {"one byte long", "long.bin", "Service archive size 1000001 differs from expected 1000000", 100},
  };
  for (const Case& c : cases) {
    server_->http().Script("pkg", "[" + Answer(200, R"(,"file":")" + c.file + R"(")") + "]");
    ServiceIndex index{.version = "2", .url = server_->Url("pkg"), .sha256 = sha, .size = 1000000};
    std::vector<int> seen;
    // The cases share one destination, so the second and third download over a file that already
    // exists.
    const std::string destination = dir_ / "service.zip";
    Error err = downloadArchive(Context::Background(), destination, [&](int p) { seen.push_back(p); }, index, tools_);
    EXPECT_EQ(err.text(), c.want_error) << c.name;
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back(), c.last_percent) << c.name;
    // Strictly rising values rule out both a repeated percentage and a step back; gaps are
    // allowed.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << c.name;
    struct stat st;
    // This also holds after a size mismatch, so a failed download leaves its file in place. The
    // mask 07777 includes the set-id and sticky bits, which must be clear too.
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  // The size agrees with the file, so the digest comparison is what fails. A null progress
  // callback is accepted.
  ServiceIndex wrong{.version = "2", .url = server_->Url("pkg"), .sha256 = std::string(64, '0'), .size = 1000000};
  server_->http().Script("pkg", "[" + Answer(200, R"(,"file":"pkg.bin")") + "]");
  EXPECT_EQ(downloadArchive(Context::Background(), dir_ / "service.zip", nullptr, wrong, tools_).text(),
            "Service archive SHA-256 mismatch");
  // The index still carries the wrong digest, yet the status is what gets reported: it is judged
  // before the content.
  server_->http().Script("pkg", "[" + Answer(503) + "]");
  EXPECT_EQ(downloadArchive(Context::Background(), dir_ / "service.zip", nullptr, wrong, tools_).text(),
            "Service archive HTTP 503");
}

TEST_F(PackageTest, SignatureToolsRunInOrderWithTheRequirement) {
  ASSERT_FALSE(verifyServiceSignature(Context::Background(), "/b/Brindlex Service.app", policy_, tools_));
  // Comparing the whole log proves the order and that no further tool ran. Arguments are logged
  // without quoting, so the path's space appears bare, and the subject.OU value is policy_.team.
  EXPECT_EQ(testing::ReadAll(dir_ / "tools.log"),
            "codesign --verify --deep --strict -R =identifier \"com.brindlex.service\" and anchor apple generic and "
            "certificate 1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13] "
            "and certificate leaf[subject.OU] = \"ZQ3RW8XM5P\" /b/Brindlex Service.app\n"
            "spctl --assess --type execute /b/Brindlex Service.app\n");
}

TEST_F(PackageTest, SignatureFailures) {
  // The padding around the message must be gone from the expected error, which shows that tool
  // output is trimmed.
  testing::WriteScript(dir_ / "refusing-spctl", "echo '  rejected: source=no usable signature  ' >&2; exit 3");
  // With exec, sleep takes the shell's place, so the kill reaches it directly. A child left behind
  // could hold the output pipe open for 30 s.
  testing::WriteScript(dir_ / "hanging-codesign", "exec sleep 30");
  struct Case {
    std::string name;
    std::string team;
    std::string codesign;
    std::string spctl;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nine characters", "ZQ3RW8XM5", tools_.codesign, tools_.spctl, "Service update publisher team is not configured"},
      {"lower case", "zq3rw8xm5p", tools_.codesign, tools_.spctl, "Service update publisher team is not configured"},
      {"spctl refuses", "ZQ3RW8XM5P", tools_.codesign, dir_ / "refusing-spctl",
       "verify Service bundle with refusing-spctl: exit status 3: rejected: source=no usable signature"},
      {"codesign hangs", "ZQ3RW8XM5P", dir_ / "hanging-codesign", tools_.spctl,
       "verify Service bundle with hanging-codesign: signal: killed\ndeadline exceeded: "},
  };
  for (const Case& c : cases) {
    // An earlier case may have left a log, which would spoil the check that no tool ran. Removing
    // a file that is absent is no error.
    std::filesystem::remove(dir_ / "tools.log");
    Policy policy = policy_;
    policy.team = c.team;
    Tools tools = tools_;
    tools.codesign = c.codesign;
    tools.spctl = c.spctl;
    // Far below the 30 s sleep, so the hanging tool is killed by the budget and the test stays
    // short.
    tools.verify_budget = std::chrono::milliseconds(300);
    EXPECT_EQ(verifyServiceSignature(Context::Background(), "/b", policy, tools).text(), c.want) << c.name;
    if (c.want.starts_with("Service update")) {
      EXPECT_FALSE(std::filesystem::exists(dir_ / "tools.log")) << c.name << ": no tool runs";
    }
  }
}

TEST_F(PackageTest, LaunchRunsOpenInTheBackground) {
  ASSERT_FALSE(defaultLaunchServiceApp(Context::Background(), "/A/Brindlex Service.app", tools_));
  EXPECT_EQ(testing::ReadAll(dir_ / "tools.log"), "open -g -a /A/Brindlex Service.app\n");
  // Writes to both streams, so the expected "out\nerr" shows that they are joined and the last
  // newline is dropped.
  testing::WriteScript(dir_ / "failing-open", "echo out; echo err >&2; exit 1");
  tools_.open = dir_ / "failing-open";
  EXPECT_EQ(defaultLaunchServiceApp(Context::Background(), "/A", tools_).text(),
            "launch Brindlex Service: exit status 1: out\nerr");
}

}  // namespace
}  // namespace brindlex::servicebootstrap
