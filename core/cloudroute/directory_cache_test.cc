/*
 * Drives LoadDirectoryCache against real files, links and directories, so the file checks, JSON
 * decoding and origin filtering are tested together. The fixture gives each test a fresh temporary
 * directory and a cache path in it; a test puts something at that path, loads it and inspects the
 * result or the error text. Cases that must fail share one table, while accepted input has a test
 * for each behaviour: absence, the size limit, filtering and a caller's own origin test.
 */
#include "core/cloudroute/directory_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "core/cloudroute/production_domains.h"

namespace brindlex::cloudroute {
namespace {

const std::string kChinaApp = "https://" + std::string(kChinaAppHost);
const std::string kGlobalApp = "https://" + std::string(kGlobalAppHost);
const std::string kRegional = "https://app-eu." + std::string(kGlobalProdDomain);

class DirectoryCacheTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string, which
    // afterwards holds the real directory name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "dircache-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Only the name is set here. Nothing exists at path_ until a test creates it, which the
    // missing-file test relies on.
    path_ = dir_ + "/network-directory-cache.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the bytes are on file before
  // the caller loads them. Binary mode keeps the byte count exact for the size tests.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::string dir_;
  std::string path_;
};

// A valid cache padded with blanks to exactly size bytes.
std::string PaddedCache(size_t size) {
  // Blanks after the closing brace are legal JSON white space, so only the size changes. The size
  // must be at least the length of this literal, since resize would otherwise cut the JSON short.
  std::string text = R"({"schema_version":1,"updated_at":"x","pools":[]})";
  text.resize(size, ' ');
  return text;
}

TEST_F(DirectoryCacheTest, RefusedFiles) {
  struct Case {
    std::string name;
    // An ASSERT that fails inside one of these functions returns from that function only; the loop
    // below still goes on to load the path.
    std::function<void(DirectoryCacheTest&)> make;
    std::string want;  // the error text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"symbolic link to a valid cache",
       [](DirectoryCacheTest& t) {
         // The target holds a valid cache, so the error can come only from the link itself and not
         // from what it points to.
         std::string target = t.dir_ + "/real.json";
         std::ofstream(target) << R"({"schema_version":1,"updated_at":"","pools":[]})";
         ASSERT_EQ(symlink(target.c_str(), t.path_.c_str()), 0);
       },
       "directory cache must be a regular file"},
      {"directory", [](DirectoryCacheTest& t) { ASSERT_EQ(mkdir(t.path_.c_str(), 0700), 0); },
       "directory cache must be a regular file"},
      {"fifo", [](DirectoryCacheTest& t) { ASSERT_EQ(mkfifo(t.path_.c_str(), 0600), 0); },
       "directory cache must be a regular file"},
      {"65537 bytes", [](DirectoryCacheTest& t) { t.Write(PaddedCache(65537)); },
       "directory cache exceeds maximum size"},
      {"unknown key",
       [](DirectoryCacheTest& t) {
         t.Write(R"({"schema_version":1,"updated_at":"","pools":[],"extra":true})");
       },
       "decode directory cache: ..."},
      {"unknown pool key",
       [](DirectoryCacheTest& t) {
         // An origin of "x" would merely drop the pool, so the failure here comes from "weight",
         // which shows that the nested pool objects are read strictly too.
         t.Write(R"({"schema_version":1,"pools":[{"id":"a","control_origin":"x","weight":1}]})");
       },
       "decode directory cache: ..."},
      {"not JSON", [](DirectoryCacheTest& t) { t.Write("{"); }, "decode directory cache: ..."},
      {"wrong type", [](DirectoryCacheTest& t) { t.Write(R"({"schema_version":"1"})"); },
       "decode directory cache: ..."},
      {"schema version 2",
       [](DirectoryCacheTest& t) { t.Write(R"({"schema_version":2,"updated_at":"","pools":[]})"); },
       "unsupported directory cache schema version"},
      {"no schema version", [](DirectoryCacheTest& t) { t.Write("{}"); },
       "unsupported directory cache schema version"},
  };
  for (const Case& c : cases) {
    // The case before may have left a link, a directory or a fifo here. Without removal symlink,
    // mkdir and mkfifo would fail because the name is taken, and Write would go through the old
    // entry.
    std::filesystem::remove_all(path_);
    c.make(*this);
    Result<DirectoryCache> got = LoadDirectoryCache(path_);
    ASSERT_FALSE(got.has_value()) << c.name;
    if (c.want.ends_with("...")) {
      // Dropping the three dots leaves "decode directory cache: " as the required start, so the
      // JSON reader's own wording is not pinned.
      EXPECT_TRUE(got.error().text().starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.name << ": " << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

TEST_F(DirectoryCacheTest, MissingFileOrBlankPathGivesEmptyCache) {
  // The blank path is trimmed to nothing and returns before any file is touched. Version 0 tells
  // both empty results from a decoded cache, whose version is 1.
  for (const std::string& path : {path_, std::string("  ")}) {
    Result<DirectoryCache> got = LoadDirectoryCache(path);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->schema_version, 0);
    EXPECT_TRUE(got->pools.empty());
  }
}

TEST_F(DirectoryCacheTest, ExactlyTheLimitIsRead) {
  // Equal to kMaxDirectoryCacheBytes; with the refused 65537 bytes above, this fixes both sides of
  // the limit.
  Write(PaddedCache(65536));
  Result<DirectoryCache> got = LoadDirectoryCache(path_);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->updated_at, "x");
}

TEST_F(DirectoryCacheTest, OriginsAndIdentitiesAreFiltered) {
  // Five pools go in and three come out. The slash on the first origin is dropped, so "dup"
  // repeats it and is skipped, and the third origin is refused. "Caps" and "-lead" break the
  // identity pattern, which clears the id but keeps the pool.
  Write(R"({"schema_version":1,"updated_at":"2024-05-01T00:00:00Z",
    "active_origin":"https://evil.test",
    "pools":[
      {"id":" eu-1 ","control_origin":")" + kRegional + R"(/"},
      {"id":"dup","control_origin":")" + kRegional + R"("},
      {"id":"bad","control_origin":"https://evil.test"},
      {"id":"Caps","control_origin":")" + kChinaApp + R"("},
      {"id":"-lead","control_origin":")" + kGlobalApp + R"("}
    ]})");
  Result<DirectoryCache> got = LoadDirectoryCache(path_);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->updated_at, "2024-05-01T00:00:00Z");
  EXPECT_EQ(got->active_origin, "");
  ASSERT_EQ(got->pools.size(), 3u);
  EXPECT_EQ(got->pools[0].id, "eu-1");
  EXPECT_EQ(got->pools[0].control_origin, kRegional);
  EXPECT_EQ(got->pools[1].id, "");
  EXPECT_EQ(got->pools[1].control_origin, kChinaApp);
  EXPECT_EQ(got->pools[2].id, "");
  EXPECT_EQ(got->pools[2].control_origin, kGlobalApp);
}

TEST_F(DirectoryCacheTest, GivenOriginTestReplacesTrust) {
  Write(R"({"schema_version":1,"active_origin":"HTTPS://Test.Example:8443/","pools":[]})");
  // The test function sees the normal form: the text ends in "/", yet ends_with(":8443") holds.
  // The default test would refuse this origin because of its port.
  Result<DirectoryCache> got =
      LoadDirectoryCache(path_, [](std::string_view origin) { return origin.ends_with(":8443"); });
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->active_origin, "https://test.example:8443");
}

}  // namespace
}  // namespace brindlex::cloudroute
