/*
 * Runs the bucket functions against real temporary directories and the feed functions against
 * chosen policies, URLs and locales. The bucket tests look at the file itself, its bytes, mode and
 * neighbours, besides the returned number, because a draw that isn't stored could change on the
 * next call. Where the locale can decide the feed order, LocaleEnv sets the variables, so the
 * machine's own locale can't sway a result and is put back afterwards.
 */
#include "core/selfupdate/rollout.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/selfupdate/internal/temp_dir.h"
#include "core/selfupdate/update_origins.h"

namespace brindlex::selfupdate {
namespace {

namespace fs = std::filesystem;
using internal::TempDir;

// lstat reports on a link itself, and the zeroed st makes a missing path yield mode 0, which no
// test here expects.
mode_t RolloutModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

size_t Entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

TEST(BucketTest, KeepsAUsableBucketAndReplacesAnythingElse) {
  struct Case {
    const char* name;
    const char* content;
    int kept;  // -1: a fresh draw
  };
  for (const Case& c : std::vector<Case>{
           {"seven with blanks", " 7\n", 7},
           {"zero", "0", 0},
           {"ninety-nine", "99\n", 99},
           {"one hundred", "100\n", -1},
           {"negative", "-1\n", -1},
           {"a word", "seven\n", -1},
           {"empty", "", -1},
       }) {
    TempDir dir;
    dir.Write("rollout-bucket", c.content);
    Result<int> bucket = LoadOrCreateBucket(dir.path());
    ASSERT_TRUE(bucket) << c.name << ": " << bucket.error().text();
    // A kept bucket must leave the bytes alone: 7 with its leading blank stays as written. A fresh
    // draw is random, so only its range can be checked, along with the file holding that number
    // and a newline.
    if (c.kept >= 0) {
      EXPECT_EQ(*bucket, c.kept) << c.name;
      EXPECT_EQ(dir.Read("rollout-bucket"), c.content) << c.name << ": left untouched";
    } else {
      EXPECT_TRUE(*bucket >= 0 && *bucket <= 99) << c.name;
      EXPECT_EQ(dir.Read("rollout-bucket"), std::to_string(*bucket) + "\n") << c.name;
    }
  }
}

TEST(BucketTest, CreatesPrivateDirectoryAndFileAndKeepsTheDraw) {
  TempDir dir;
  // Neither a nor a/b exists yet, so both levels have to be made by the recursion.
  const std::string bucket_dir = dir / "a/b";
  Result<int> first = LoadOrCreateBucket(bucket_dir);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(RolloutModeOf(dir / "a"), 0700u);
  EXPECT_EQ(RolloutModeOf(bucket_dir), 0700u);
  EXPECT_EQ(RolloutModeOf(bucket_dir + "/rollout-bucket"), 0600u);
  EXPECT_EQ(LoadOrCreateBucket(bucket_dir).value(), *first);
  EXPECT_EQ(Entries(bucket_dir), 1u);
}

TEST(BucketTest, TemporaryFileNeverFollowsALink) {
  TempDir dir, outside;
  outside.Write("victim", "untouched");
  // The link sits at the very name the function will use, built from this process's id. Without
  // the unlink and the open flags, writing there would go through the link and overwrite victim.
  fs::create_symlink(outside / "victim", dir / ("rollout-bucket.tmp." + std::to_string(::getpid())));
  Result<int> bucket = LoadOrCreateBucket(dir.path());
  ASSERT_TRUE(bucket) << bucket.error().text();
  EXPECT_EQ(outside.Read("victim"), "untouched");
  EXPECT_EQ(dir.Read("rollout-bucket"), std::to_string(*bucket) + "\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ("rollout-bucket.tmp." + std::to_string(::getpid())))));
}

TEST(BucketTest, Failures) {
  TempDir dir;
  // A directory under the bucket's name gives a read error that means neither a missing nor an
  // oversized file, so the call must fail rather than draw again.
  fs::create_directory(dir / "rollout-bucket");
  Result<int> unreadable = LoadOrCreateBucket(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().text().starts_with("read rollout bucket: ")) << unreadable.error().text();
  EXPECT_EQ(LoadOrCreateBucket("  ").error().text(), "rollout bucket directory is required");
  dir.Write("file", "");
  // The recursion climbs from file/sub to file, finds a plain file and stops with ENOTDIR.
  EXPECT_TRUE(LoadOrCreateBucket(dir / "file/sub").error().text().starts_with("create rollout bucket directory: "));
}

// Sets the locale variables for one scope and restores them after.
class LocaleEnv {
 public:
  LocaleEnv(const char* lc_all, const char* lc_messages, const char* lang) {
    const char* values[] = {lc_all, lc_messages, lang};
    for (int i = 0; i < 3; ++i) {
      const char* old = ::getenv(kNames[i]);
      // Copied, because a later setenv may invalidate the pointer from getenv. An empty optional
      // marks a variable that was unset, so the destructor unsets it again rather than leaving it
      // empty.
      saved_[i] = old ? std::optional<std::string>(old) : std::nullopt;
      Set(kNames[i], values[i]);
    }
  }
  ~LocaleEnv() {
    for (int i = 0; i < 3; ++i) Set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }

 private:
  static void Set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // The order must match values in the constructor, as both are walked by one index.
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::optional<std::string> saved_[3];
};

TEST(FeedOrderTest, OrderedFeeds) {
  const std::string cn = "https://" + std::string(kChinaDownloadHost);
  const std::string global = "https://" + std::string(kGlobalDownloadHost);
  const std::string path = "/desktop/arm64/latest.json";
  const std::string cn_cloud = "https://app." + std::string(kChinaCloudDomain);
  // The port shows that the cloud host is compared without it, unlike the feed's host.
  const std::string global_cloud = "https://api.eu." + std::string(kGlobalCloudDomain) + ":8443";
  struct Case {
    const char* name;
    std::string feed, fallback, cloud, locale;
    const char* lang;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"global feed, China cloud subdomain", global + path + "?x=1", "", cn_cloud, "", "en_US.UTF-8",
            {cn + path, global + path}},
           {"China feed, global cloud beats a Chinese locale", cn + path, "https://f.test/x", global_cloud, "zh_CN",
            nullptr, {global + path, cn + path}},
           {"no cloud host, LANG zh-Hans-CN", global + path, "", "auto", "", "zh-Hans-CN", {cn + path, global + path}},
           {"no cloud host, LANG zh_TW", cn + path, "", "", "", "zh_TW.UTF-8", {global + path, cn + path}},
           {"no cloud host, policy locale first", cn + path, "", "", "ZH_cn", "en_US", {cn + path, global + path}},
           {"a port makes it a custom feed", cn + ":443" + path, " https://f.test/x ", cn_cloud, "", nullptr,
            {cn + ":443" + path, "https://f.test/x"}},
           {"upper-case host makes it a custom feed", "https://" + AsciiUpper(kChinaDownloadHost) + path, "", "",
            "", nullptr, {"https://" + AsciiUpper(kChinaDownloadHost) + path}},
           {"fallback equal after trimming", " https://f.test/x", "https://f.test/x ", "", "", nullptr,
            {"https://f.test/x"}},
           {"no feed", "  ", "https://f.test/x", "", "", nullptr, {}},
       }) {
    // LC_ALL and LC_MESSAGES are unset, so the row's lang alone is the system locale. It counts
    // only for a regional feed whose row has an empty policy locale and a cloud value under
    // neither domain.
    LocaleEnv env(nullptr, nullptr, c.lang);
    Policy policy;
    policy.feed = c.feed;
    policy.fallback_feed = c.fallback;
    policy.cloud_base_url = c.cloud;
    policy.locale = c.locale;
    EXPECT_EQ(OrderedFeeds(policy), c.want) << c.name;
  }
}

TEST(FeedOrderTest, LocaleVariablesInOrder) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* want;
    bool china;
  };
  for (const Case& c : std::vector<Case>{
           {"en_US", nullptr, "zh_CN", "en_US", false},
           {" ", "zh_CN.UTF-8 ", "en_US", "zh_CN.UTF-8", true},
           {nullptr, nullptr, "zh-Hans-CN", "zh-Hans-CN", true},
           {nullptr, nullptr, nullptr, "", false},
       }) {
    LocaleEnv env(c.lc_all, c.lc_messages, c.lang);
    EXPECT_EQ(currentSystemLocale(), c.want);
    // With no cloud URL the locale decides alone. A blank LC_ALL is skipped, but en_US there hides
    // a Chinese LANG.
    EXPECT_EQ(preferCNOrigin("", currentSystemLocale()), c.china) << c.want;
  }
}

TEST(FeedOrderTest, RewriteArchiveOriginKeepsEverythingButSchemeAndHost) {
  const std::string cn = "https://" + std::string(kChinaDownloadHost);
  const std::string global = "https://" + std::string(kGlobalDownloadHost);
  // %20 has to stay encoded; decoding it would change the archive's location.
  EXPECT_EQ(RewriteArchiveOrigin(global + "/desktop/a%20b.zip", cn + "/desktop/latest.json").value(),
            cn + "/desktop/a%20b.zip");
  // Scheme and port come from the feed, whose own path /feed is dropped.
  EXPECT_EQ(RewriteArchiveOrigin("https://a.test/x.zip", "http://127.0.0.1:8080/feed").value(),
            "http://127.0.0.1:8080/x.zip");
  EXPECT_FALSE(RewriteArchiveOrigin("https://a.test:bad/x.zip", cn));
}

}  // namespace
}  // namespace brindlex::selfupdate
