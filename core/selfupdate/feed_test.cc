#include "core/selfupdate/feed.h"

#include <gtest/gtest.h>

#include "build_settings/bundle_identifier.h"
#include "core/selfupdate/internal/feed_check.h"
#include "core/selfupdate/internal/temp_dir.h"
#include "core/selfupdate/update_errors.h"

namespace brindlex::selfupdate {
namespace {

using internal::TempDir;

// The build Check compares the feed with. Its source commit is the 7-digit build commit padded to
// 40 characters (7 + 33), the shape Entry also produces, so an entry for v1.4.0 and 0123456
// describes this same commit.
App Running() {
  return App{.build = {"v1.4.0", "0123456", "2026-12-12 18:12:46"},
             .source_commit = "0123456" + std::string(33, 'b'),
             .arch = "arm64",
             .source_state = "clean",
             .executable_sha256 = std::string(64, 'e')};
}

// A manifest entry of build tag vX.Y.0 with its archive at url.
std::string Entry(const std::string& tag, const std::string& commit, const std::string& url,
                  const std::string& rollout = "") {
  // commit may have at most 40 characters, because the pad count is an unsigned subtraction: 7
  // characters give 33 times 'b'. rollout is inserted unquoted, so it must itself be a JSON value;
  // an empty one leaves the key out.
  return R"({"format":1,"product":")" + std::string(kBundleIdentifier) + R"(","arch":"arm64","source_commit":")" +
         commit + std::string(40 - commit.size(), 'b') + R"(","tag":")" + tag + R"(","commit":")" + commit +
         R"(","build_time":"2026-12-13 08:00:00","url":")" + url + R"(","sha256":")" + std::string(64, 'f') +
         R"(","size":10)" + (rollout.empty() ? "" : R"(,"rollout":)" + rollout) + "}";
}

class FixtureFeedTest : public ::testing::Test {
 protected:
  FixtureFeedTest() {
    policy_.arch = "arm64";
    // The feed has to lie beneath this root; PolicyFailures shows a path beside it being refused.
    policy_.test_root = dir_.path();
    policy_.feed = "file://" + dir_.path() + "/latest.json";
  }
  std::string Archive() const { return "file://" + dir_.path() + "/a.zip"; }
  std::pair<std::optional<Package>, Error> CheckManifest(const std::string& manifest) {
    // The table tests call this repeatedly and rely on each manifest replacing the one before.
    dir_.Write("latest.json", manifest);
    return Check(Context::Background(), Running(), policy_);
  }

  TempDir dir_;
  Policy policy_;
};

TEST_F(FixtureFeedTest, RolloutChoosesTheCandidateByBucket) {
  auto manifest = [&](const std::string& rollout) {
    return Entry("v1.5.0", "89abcde", Archive(), rollout);
  };
  // The candidate is a complete entry nested in the rollout of v1.5.0; when it is not chosen, the
  // outer entry is the offer.
  const std::string candidate = Entry("v1.6.0", "fedcba9", Archive());
  struct Case {
    const char* name;
    std::string rollout;
    std::optional<int64_t> bucket;
    bool early_access;
    const char* want_tag;
  };
  // A bucket takes the candidate when it is below percent: 29 < 30 gives v1.6.0, 30 < 30 does not.
  // early_access takes it even at 0 %, but overrides neither paused nor a percent above 100. An
  // unusable rollout is no error; v1.5.0 is still offered.
  for (const Case& c : std::vector<Case>{
           {"bucket 29 of 30 %", R"({"percent":30,"candidate":)" + candidate + "}", 29, false, "v1.6.0"},
           {"bucket 30 of 30 %", R"({"percent":30,"candidate":)" + candidate + "}", 30, false, "v1.5.0"},
           {"bucket 0 of 0 %", R"({"percent":0,"candidate":)" + candidate + "}", 0, false, "v1.5.0"},
           {"early access at 0 %", R"({"percent":0,"candidate":)" + candidate + "}", 99, true, "v1.6.0"},
           {"paused, early access", R"({"percent":100,"paused":true,"candidate":)" + candidate + "}", 0, true,
            "v1.5.0"},
           {"101 %", R"({"percent":101,"candidate":)" + candidate + "}", 0, true, "v1.5.0"},
           {"no bucket, no directory: bucket 0", R"({"percent":1,"candidate":)" + candidate + "}", std::nullopt,
            false, "v1.6.0"},
           {"no candidate", R"({"percent":100})", 0, false, "v1.5.0"},
       }) {
    policy_.bucket = c.bucket;
    policy_.early_access = c.early_access;
    auto [package, err] = CheckManifest(manifest(c.rollout));
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    ASSERT_TRUE(package) << c.name;
    EXPECT_EQ(package->build.tag, c.want_tag) << c.name;
    // Whichever entry wins, the answer carries no rollout.
    EXPECT_FALSE(package->rollout) << c.name;
    EXPECT_EQ(package->url, Archive()) << c.name;
  }
}

TEST_F(FixtureFeedTest, ManifestOutcomes) {
  const std::string valid = Entry("v1.5.0", "89abcde", Archive());
  struct Case {
    const char* name;
    std::string manifest;
    const char* want_error;  // empty: success
    bool package;
  };
  // Trailing spaces are legal JSON white space, so the padding changes only the size: 65,536 bytes
  // still decode, one more fails on the budget. The running build yields neither package nor
  // error, so both have to be checked.
  for (const Case& c : std::vector<Case>{
           {"65,536 bytes", valid + std::string(65536 - valid.size(), ' '), "", true},
           {"65,537 bytes", valid + std::string(65537 - valid.size(), ' '), "Desktop update manifest exceeds budget",
            false},
           {"the running build", Entry("v1.4.0", "0123456", Archive()), "", false},
           {"not JSON", "{", "decode Desktop update manifest: unexpected end of JSON input", false},
           {"an archive on another host", Entry("v1.5.0", "89abcde", "https://elsewhere.test/a.zip"),
            "Desktop update archive changed its trusted origin", false},
           {"an archive with a query", Entry("v1.5.0", "89abcde", Archive() + "?v=1"),
            "Desktop update source must not contain credentials, queries or fragments", false},
       }) {
    auto [package, err] = CheckManifest(c.manifest);
    EXPECT_EQ(err.text(), c.want_error) << c.name;
    EXPECT_EQ(package.has_value(), c.package) << c.name;
  }
}

TEST_F(FixtureFeedTest, PolicyFailures) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture; the directory reaches them as
    // a parameter.
    void (*change)(Policy& p, const std::string& dir);
    const char* want;
  };
  // The last feed starts with the root's path as text: for a root /tmp/x it is
  // /tmp/x-other/latest.json, which a bare prefix comparison would accept.
  for (const Case& c : std::vector<Case>{
           {"no feed", [](Policy& p, const std::string&) { p.feed = " "; },
            "Desktop client update channel is not configured"},
           {"bucket 100", [](Policy& p, const std::string&) { p.bucket = 100; }, "invalid Desktop rollout bucket"},
           {"a feed outside the fixture root",
            [](Policy& p, const std::string& dir) { p.feed = "file://" + dir + "-other/latest.json"; },
            "Desktop update fixture escaped its owned root"},
       }) {
    // A copy for each case keeps one change from leaking into the next.
    Policy policy = policy_;
    c.change(policy, dir_.path());
    EXPECT_EQ(Check(Context::Background(), Running(), policy).second.text(), c.want) << c.name;
  }
}

TEST_F(FixtureFeedTest, DownloadChecksSizeAndDigest) {
  dir_.Write("a.zip", "0123456789");
  Package package;
  package.url = Archive();
  package.size = 10;
  package.sha256 = "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882";
  const std::string destination = dir_ / "package.zip";
  struct Case {
    const char* name;
    std::string content;
    const char* want;
  };
  // The exact content has to come last: its file stays at destination, and a further download
  // would then fail because the file exists. "0123456780" has the right length, so only the digest
  // can tell it apart.
  for (const Case& c : std::vector<Case>{
           {"one byte short", "012345678", "Desktop update archive size or SHA-256 mismatch"},
           {"one byte long", "0123456789A", "Desktop update archive size or SHA-256 mismatch"},
           {"another byte", "0123456780", "Desktop update archive size or SHA-256 mismatch"},
           {"exact", "0123456789", ""},
       }) {
    dir_.Write("a.zip", c.content);
    EXPECT_EQ(download(Context::Background(), destination, policy_, package).text(), c.want) << c.name;
    // An empty want means success, the one outcome that may leave a file.
    EXPECT_EQ(std::filesystem::exists(destination), *c.want == '\0') << c.name;
  }
  EXPECT_EQ(dir_.Read("package.zip"), "0123456789");
  EXPECT_EQ(std::filesystem::status(destination).permissions(), std::filesystem::perms(0600));
  // The file of the exact case is still there, so the exclusive creation fails, and afterwards
  // that earlier file is gone as well.
  Error again = download(Context::Background(), destination, policy_, package);
  EXPECT_TRUE(Is(again, ErrExist())) << again.text();
  EXPECT_FALSE(std::filesystem::exists(destination)) << "a failed download leaves no file";
}

}  // namespace
}  // namespace brindlex::selfupdate
