/*
 * Builds selectors from seeds, cache files and region hints, and compares the active origin and
 * the candidate order with exact expected values. The table test gives NewSelector just a cache
 * path, so seeds and trust test take their defaults and the hint comes from SystemWeakHint, which
 * the cases steer through TZ and LANG. The two later tests pass seeds and a time zone in Options
 * and use no cache. The environment and the cache path are shared by the table's cases, so both
 * are reset before a selector is built.
 */
#include "core/cloudroute/selector.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cloudroute/production_domains.h"

namespace brindlex::cloudroute {
namespace {

const std::string kChinaAppUrl = "https://" + std::string(kChinaAppHost);
const std::string kGlobalAppUrl = "https://" + std::string(kGlobalAppHost);
// The regional hosts are not among the default seeds, so when one turns up among the candidates of
// the table test it must have come from the cache.
const std::string kChinaRegional = "https://app-sh." + std::string(kChinaProdDomain);
const std::string kGlobalRegional = "https://app-eu." + std::string(kGlobalProdDomain);

// A different number gives a different host, so deduplication keeps them all and just the limit
// can cut the list.
std::string Regional(int i) { return "https://app-r" + std::to_string(i) + "." + std::string(kGlobalProdDomain); }

// The arguments go into the JSON unescaped, so they must not contain quotes or backslashes. An
// empty active leaves the key out altogether, and extra follows the pools array, so it has to
// bring its own leading comma, as in ",\"note\":\"x\"".
std::string Cache(const std::string& active, const std::vector<std::string>& pools,
                  const std::string& extra = "", int schema = 1) {
  std::string text = "{\"schema_version\":" + std::to_string(schema) +
                     ",\"updated_at\":\"2024-05-01T00:00:00Z\"";
  if (!active.empty()) text += ",\"active_origin\":\"" + active + "\"";
  text += ",\"pools\":[";
  for (size_t i = 0; i < pools.size(); ++i) {
    if (i > 0) text += ",";
    text += "{\"id\":\"p" + std::to_string(i) + "\",\"control_origin\":\"" + pools[i] + "\"}";
  }
  return text + "]" + extra + "}";
}

enum class CacheForm { kNone, kFile, kSymlink };

TEST(SelectorTest, Table) {
  struct Case {
    std::string name;
    const char* tz;    // TZ, or null to leave it unset
    const char* lang;  // LANG, or null
    CacheForm form;
    std::string cache;
    std::string want_active;
    std::vector<std::string> want_candidates;
  };
  std::vector<std::string> many;
  // Twenty pools are more than fit. The two seeds come first and leave 16 - 2 = 14 places, so
  // Regional(0) to Regional(13) are kept and the last six are dropped.
  for (int i = 0; i < 20; ++i) many.push_back(Regional(i));
  std::vector<std::string> want_many = {kChinaAppUrl, kGlobalAppUrl};
  for (int i = 0; i < 14; ++i) want_many.push_back(Regional(i));
  std::string oversized = Cache(kChinaRegional, {});
  // JSON allows trailing spaces, so the text stays well formed and its length is the one thing
  // that can get it refused.
  oversized.resize(65537, ' ');

  // Merged candidates are the seeds, then the pools, then the cached active origin. In the fourth
  // case the pool kGlobalAppUrl repeats a seed and is dropped, and the active origin comes last
  // without its trailing slash. The case after it shows that a refused active origin does not
  // discard the pools of the same cache. Most of the refused caches name kChinaRegional as active
  // while the hint points the other way, so a cache read by mistake would change both results.
  const Case cases[] = {
      {"no cache, Shanghai time zone", "Asia/Shanghai", "en_US.UTF-8", CacheForm::kNone, "",
       kChinaAppUrl, {kChinaAppUrl, kGlobalAppUrl}},
      {"no cache, other time zone", "Europe/Berlin", "en_US.UTF-8", CacheForm::kNone, "",
       kGlobalAppUrl, {kChinaAppUrl, kGlobalAppUrl}},
      {"no cache, zh_CN locale", "UTC", "zh_CN.UTF-8", CacheForm::kNone, "", kChinaAppUrl,
       {kChinaAppUrl, kGlobalAppUrl}},
      {"cache active origin wins over the hint", "Asia/Shanghai", nullptr, CacheForm::kFile,
       Cache(kGlobalRegional + "/", {kChinaRegional, kGlobalAppUrl}), kGlobalRegional,
       {kChinaAppUrl, kGlobalAppUrl, kChinaRegional, kGlobalRegional}},
      {"untrusted active origin falls back to the hint", "Europe/Berlin", nullptr,
       CacheForm::kFile, Cache("https://evil.test", {kChinaRegional}), kGlobalAppUrl,
       {kChinaAppUrl, kGlobalAppUrl, kChinaRegional}},
      {"at most 16 candidates", "Europe/Berlin", nullptr, CacheForm::kFile, Cache("", many),
       kGlobalAppUrl, want_many},
      {"symbolic link ignored", "Europe/Berlin", nullptr, CacheForm::kSymlink,
       Cache(kChinaRegional, {kChinaRegional}), kGlobalAppUrl, {kChinaAppUrl, kGlobalAppUrl}},
      {"65537 bytes ignored", "Europe/Berlin", nullptr, CacheForm::kFile, oversized, kGlobalAppUrl,
       {kChinaAppUrl, kGlobalAppUrl}},
      {"unknown key ignored", "Europe/Berlin", nullptr, CacheForm::kFile,
       Cache(kChinaRegional, {kChinaRegional}, ",\"note\":\"x\""), kGlobalAppUrl,
       {kChinaAppUrl, kGlobalAppUrl}},
      {"schema version 2 ignored", "Europe/Berlin", nullptr, CacheForm::kFile,
       Cache(kChinaRegional, {kChinaRegional}, "", 2), kGlobalAppUrl, {kChinaAppUrl, kGlobalAppUrl}},
  };

  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the name is
  // usable only after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "selector-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  const std::string cache_path = dir + "/network-directory-cache.json";
  for (const Case& c : cases) {
    // Clearing the four variables keeps a case from inheriting a hint from the shell or from the
    // case before it.
    for (const char* name : {"TZ", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
    if (c.tz) setenv("TZ", c.tz, 1);
    if (c.lang) setenv("LANG", c.lang, 1);
    // This removes a link itself and not its target. A leftover file would give the next case a
    // cache it did not ask for, and would make symlink fail because the name exists.
    std::filesystem::remove(cache_path);
    if (c.form == CacheForm::kFile) {
      std::ofstream(cache_path, std::ios::binary) << c.cache;
    } else if (c.form == CacheForm::kSymlink) {
      // The target is a readable, well-formed cache, so the link is the reason for it to be
      // ignored.
      std::ofstream(dir + "/real.json", std::ios::binary) << c.cache;
      ASSERT_EQ(symlink((dir + "/real.json").c_str(), cache_path.c_str()), 0);
    }

    Selector selector = NewSelector({.cache_path = cache_path});
    EXPECT_EQ(selector.ActiveOrigin(), c.want_active) << c.name;
    EXPECT_EQ(selector.Candidates(), c.want_candidates) << c.name;
  }
  std::filesystem::remove_all(dir);
}

TEST(SelectorTest, GivenSeedsAreNormalisedAndDeduplicated) {
  // The first seed is refused by the default trust test, the second normalises to kGlobalAppUrl,
  // the third is then a duplicate and the fourth does not parse. That leaves two of the five, in
  // their given order.
  Selector selector = NewSelector({
      .seed_origins = {"https://evil.test", " " + kGlobalAppUrl + ":443/ ", kGlobalAppUrl, "not a url",
                       kChinaRegional},
      .timezone = "Asia/Shanghai",
  });
  EXPECT_EQ(selector.Candidates(), (std::vector<std::string>{kGlobalAppUrl, kChinaRegional}));
  // The hint prefers the China side, so the second candidate is chosen over the first.
  EXPECT_EQ(selector.ActiveOrigin(), kChinaRegional);
}

TEST(SelectorTest, NoHintMatchTakesFirstCandidate) {
  // PRC is another time zone database name for Shanghai time. Neither seed is on the China side,
  // so FallbackOrigin finds no match and returns the front of the list.
  Selector selector = NewSelector({.seed_origins = {kGlobalAppUrl, kGlobalRegional},
                                   .timezone = "PRC"});
  EXPECT_EQ(selector.ActiveOrigin(), kGlobalAppUrl);
}

}  // namespace
}  // namespace brindlex::cloudroute
