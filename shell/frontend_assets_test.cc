/*
 * Checks lookups, decompression and policy hashes, first against a small fixture with known files
 * and then against the table embedded in the executable. Fixture results are compared with exact
 * values, the embedded table mostly by relations such as one script hash per ".js" file.
 */
#include "shell/frontend_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "shell/testdata_frontend.h"

namespace brindlex::shell {
namespace {

const FrontendAssetTable& Fixture() { return testdata::FixtureAssets(); }

// A set makes the comparison independent of order but merges equal texts, so the tests check the
// number of hashes separately.
std::set<std::string> Texts(const std::vector<PolicyHash>& hashes) {
  std::set<std::string> out;
  for (const auto& h : hashes) out.emplace(h.text);
  return out;
}

TEST(FrontendAssetTable, LooksUpEveryFileByItsExactPath) {
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"top-level file", "/app.js", "export const app = 1;\n"},
      {"nested file", "/nested/deep/module.js", "export const deep = 2;\n"},
      {"hidden file", "/.hidden", "hidden\n"},
      {"empty file", "/empty.txt", ""},
      {"letter case differs", "/App.js", std::nullopt},
      {"no leading slash", "app.js", std::nullopt},
      {"folder", "/nested", std::nullopt},
      {"trailing slash", "/app.js/", std::nullopt},
      {"empty path", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fixture().Get(c.path), c.bytes) << c.name;
  }
}

TEST(FrontendAssetTable, IdenticalFilesShareOneStoredBody) {
  const AssetEntry* a = nullptr;
  const AssetEntry* b = nullptr;
  // Walks the stored entries directly, because Get returns a fresh copy and cannot show whether
  // two files share storage.
  for (const AssetEntry& e : Fixture().entries.entries) {
    if (e.path == "/same-a.txt") a = &e;
    if (e.path == "/same-b.txt") b = &e;
  }
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Equal pointers prove the sharing; the same bytes stored twice would still pass the comparison
  // below.
  EXPECT_EQ(a->brotli.data(), b->brotli.data());
  EXPECT_EQ(Fixture().Get("/same-a.txt"), Fixture().Get("/same-b.txt"));
}

TEST(FrontendAssetTable, HasOneScriptHashPerScriptFile) {
  EXPECT_EQ(Texts({Fixture().script_hashes.begin(), Fixture().script_hashes.end()}),
            (std::set<std::string>{"'sha256-9hUkC99LmuWJ2mDhpwJyjcZbNK4XTtI6nwfmFzIjLsU='",
                                   "'sha256-Ot3ummCZpvia2okO87ioTP26O5fL2u4hxRYaGcEAA00='"}));
  EXPECT_EQ(Fixture().script_hashes.size(), 2u);
  for (const PolicyHash& h : Fixture().script_hashes) {
    EXPECT_EQ(h.kind, PolicyHash::Kind::kScript);
    // 53 is two quotes, 7 characters of "sha256-" and 44 of base64 for a 32-byte digest.
    EXPECT_EQ(h.text.size(), 53u);
  }
}

TEST(FrontendAssetTable, DocumentPolicyHashesAddItsInlineScripts) {
  std::set<std::string> scripts = Texts({Fixture().script_hashes.begin(), Fixture().script_hashes.end()});
  std::set<std::string> with_inline = scripts;
  // The two inline scripts outside the comment; the src script adds nothing.
  with_inline.insert("'sha256-zNRG+3FNcAc3J2NLImWFqTeU7m72PetsptJqkxWCv0A='");
  with_inline.insert("'sha256-8QJ2SmskTw0nGavvP8lhC99qQR0kOI+14lpNKs7L/qc='");
  struct Case {
    const char* name;
    const char* path;
    std::set<std::string> hashes;
    // Reveals duplicates that the set would hide: 2 script files and 2 inline scripts make 4 for
    // the first row.
    size_t count;
  };
  const Case cases[] = {
      {"document with inline scripts", "/index.html", with_inline, 4},
      {"document without inline scripts", "/page.html", scripts, 2},
      {"path without a document entry", "/app.js", scripts, 2},
      {"absent path", "/nowhere.html", scripts, 2},
  };
  for (const Case& c : cases) {
    std::vector<PolicyHash> got = Fixture().PolicyHashes(c.path);
    EXPECT_EQ(got.size(), c.count) << c.name;
    EXPECT_EQ(Texts(got), c.hashes) << c.name;
  }
}

TEST(FrontendAssetTable, DamagedOrEmptyTablesAnswerAbsent) {
  // A copy of the fixture whose bodies are cut short or extended.
  std::vector<AssetEntry> truncated(Fixture().entries.entries.begin(), Fixture().entries.entries.end());
  std::vector<AssetEntry> extended = truncated;
  std::vector<std::string> longer;
  // Without the reserve, growth could move the strings while extended already holds views into
  // them; a short string may keep its bytes inside the object, so moving it would leave its view
  // dangling.
  longer.reserve(extended.size());
  for (size_t i = 0; i < truncated.size(); ++i) {
    // Cuts the stream before its end: a body of 41 bytes keeps 20.
    truncated[i].brotli = truncated[i].brotli.substr(0, truncated[i].brotli.size() / 2);
    longer.push_back(std::string(extended[i].brotli) + "x");
    extended[i].brotli = longer.back();
  }
  for (const auto& entries : {truncated, extended}) {
    // The copy keeps the fixture's hash key and displacements, so the path still finds its slot
    // and the absent result comes from decompression, not from the lookup. The fixture itself
    // stays unchanged.
    FrontendAssetTable damaged = Fixture();
    damaged.entries.entries = entries;
    EXPECT_EQ(damaged.Get("/index.html"), std::nullopt);
  }
  // A default table has neither displacements nor entries, so the lookup must end before an entry
  // is read.
  FrontendAssetTable empty;
  EXPECT_EQ(empty.Get("/index.html"), std::nullopt);
  EXPECT_TRUE(empty.PolicyHashes("/index.html").empty());
}

TEST(EmbeddedFrontendAssets, ServesTheStandInPage) {
  const FrontendAssetTable& table = EmbeddedFrontendAssets();
  std::optional<std::string> index = table.Get("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->find("__BRINDLEX_STYLE_NONCE__"), std::string::npos);
  EXPECT_EQ(table.Get("/Index.html"), std::nullopt);
  // Counted from the entries at run time, so the test holds for a front-end with another number of
  // scripts.
  size_t scripts = std::count_if(table.entries.entries.begin(), table.entries.entries.end(),
                                 [](const AssetEntry& e) { return e.path.ends_with(".js"); });
  EXPECT_EQ(table.script_hashes.size(), scripts);
  // Equality also means that this page contributes no inline script hashes of its own.
  EXPECT_EQ(table.PolicyHashes("/index.html").size(), scripts);
}

}  // namespace
}  // namespace brindlex::shell
