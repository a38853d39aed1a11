/*
 * Runs the feed functions on literal policies, locations and JSON bodies and compares the lists,
 * locations or error texts that come back. Derivation, the location rule and deduplication are
 * called directly, while the checks of an index are reached through decodeServiceIndex on bodies
 * built by one JSON helper. Regional cases are built from self-update's host constants and so
 * follow them. The fixture fixes the locale before each test, since the order of the two regional
 * origins can depend on it.
 */
#include "core/servicebootstrap/feeds.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "core/selfupdate/update_origins.h"

// Policies below name only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace brindlex::servicebootstrap {
namespace {

// Both origins end without a slash, so a case can append a path or a port such as ":8443"
// directly.
const std::string kCN = "https://" + std::string(selfupdate::kChinaDownloadHost);
const std::string kGlobal = "https://" + std::string(selfupdate::kGlobalDownloadHost);
// 64 lowercase hex digits, the form the checks accept; 63 digits or uppercase ones are refused
// below.
const std::string kDigest(64, 'a');

// LC_ALL and LC_MESSAGES take precedence over LANG, so both are removed first. Otherwise a value
// from the developer's shell would win over the LANG set here and could swap the expected order of
// the origins.
class FeedsTest : public ::testing::Test {
 protected:
  // The locale decides the regional order when no cloud URL does.
  void SetUp() override {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "en_US.UTF-8", 1);
  }
};

// The order of the regional origins does not follow the desktop feed's own host: a feed on kCN
// still gives kGlobal first under the en_US locale, and a feed on kGlobal gives kCN first once the
// cloud base URL lies in the mainland-China domain.
TEST_F(FeedsTest, DerivesIndexLocations) {
  struct Case {
    std::string name;
    Policy policy;
    std::vector<std::string> want;
  };
  // A fallback alone yields nothing; it counts only beside a feed or a desktop feed. A desktop
  // feed that cannot be mapped is left out and not used as it stands, so "/app/arm64/latest.json"
  // gives an empty list.
  const std::vector<Case> cases = {
      {"feed and an equal fallback give one", {.feed = " https://a.test/i.json ", .fallback_feed = "https://a.test/i.json"},
       {"https://a.test/i.json"}},
      {"feed and another fallback", {.feed = "https://a.test/i.json", .fallback_feed = "https://b.test/i.json"},
       {"https://a.test/i.json", "https://b.test/i.json"}},
      {"neither feed nor desktop feed", {.fallback_feed = "https://b.test/i.json"}, {}},
      {"desktop feed without /desktop/", {.desktop_feed = "https://a.test/app/arm64/latest.json"}, {}},
      {"desktop feed on another host keeps its fallback mapped",
       {.fallback_feed = "https://b.test/desktop/latest.json", .desktop_feed = "https://a.test/desktop/x/latest.json"},
       {"https://a.test/service/x/latest.json", "https://b.test/service/latest.json"}},
      {"regional desktop feed gives both origins whatever the fallback says",
       {.fallback_feed = "https://b.test/desktop/x.json", .desktop_feed = kCN + "/desktop/arm64/latest.json"},
       {kGlobal + "/service/arm64/latest.json", kCN + "/service/arm64/latest.json"}},
      {"the cloud base URL puts the mainland-China origin first",
       {.desktop_feed = kGlobal + "/desktop/arm64/latest.json",
        .cloud_base_url = "https://app." + std::string(selfupdate::kChinaCloudDomain)},
       {kCN + "/service/arm64/latest.json", kGlobal + "/service/arm64/latest.json"}},
      {"only the first /desktop/ changes", {.desktop_feed = "https://a.test/desktop/desktop/l.json"},
       {"https://a.test/service/desktop/l.json"}},
  };
  // Comparing whole vectors checks the order and the number of locations as well as their text.
  for (const Case& c : cases) EXPECT_EQ(DeriveServiceFeeds(c.policy), c.want) << c.name;
}

// Messages are compared in full, so a change of wording in validateFeedURL has to be made here
// too.
TEST_F(FeedsTest, FeedLocationRule) {
  struct Case {
    std::string location;
    std::string want_error;  // empty: accepted
  };
  // Spaces around a location are tolerated and an explicit port is accepted. A bare "?" is refused
  // like a real query, although nothing follows it.
  const std::vector<Case> cases = {
      {" https://a.test/service/latest.json ", ""},
      {"https://a.test:8443/i.json", ""},
      {"http://a.test/i.json", "Service feed URL must use https"},
      {"ftp://a.test/i.json", "Service feed URL must use https"},
      {"https:///i.json", "Service feed URL contains unsupported components"},
      {"https://user@a.test/i.json", "Service feed URL contains unsupported components"},
      {"https://a.test/i.json?x=1", "Service feed URL contains unsupported components"},
      {"https://a.test/i.json?", "Service feed URL contains unsupported components"},
      {"https://a.test/i.json#f", "Service feed URL contains unsupported components"},
      {"https://a.test:x/i.json", "parse Service feed URL: parse URL: invalid port after host"},
  };
  for (const Case& c : cases) {
    Result<url::URL> u = validateFeedURL(c.location);
    // error() is read only when the result holds a failure.
    EXPECT_EQ(u ? "" : u.error().text(), c.want_error) << c.location;
  }
}

TEST_F(FeedsTest, DedupeKeepsFirstAppearance) {
  // " b " is trimmed and comes first, "" and the blank entry drop out, "a" comes second, and the
  // later "b" and "a " are repeats of entries already kept.
  EXPECT_EQ(dedupeNonEmpty({" b ", "", "a", "b", "  ", "a "}), (std::vector<std::string>{"b", "a"}));
}

// Arguments are pasted in without JSON escaping, so they must not contain quotes or backslashes.
// The size is passed as text and written without quotes, which lets a case state "-1" or
// "536870913" as a JSON number.
std::string IndexJson(const std::string& arch, const std::string& sha, const std::string& size,
                      const std::string& url, const std::string& version = "1.4.0") {
  return R"({"version":")" + version + R"(","arch":")" + arch + R"(","commit":"c","built_at":"t","min_macos":"13",)" +
         R"("url":")" + url + R"(","sha256":")" + sha + R"(","size":)" + size + "}";
}

TEST_F(FeedsTest, ChecksAnIndex) {
  const std::string feed = kGlobal + "/service/arm64/latest.json";
  const std::string pkg = kGlobal + "/service/arm64/Brindlex-Service.zip";
  struct Case {
    std::string name;
    std::string body;
    // Compared as a prefix, so the decode cases need not fix the JSON reader's own detail after
    // "decode Service index: ".
    std::string want_error;
    std::string want_url;  // when accepted
  };
  // The size bound is inclusive: 536870912 is 2^29, equal to kMaxPackageBytes, and passes, while
  // one byte more fails. The row with every checked field bad must report the version, which pins
  // the order of the checks. A package on the other regional host is moved to the feed's host with
  // its path kept; its surrounding spaces and bare "#" do not survive the rewrite. An unrelated
  // host or another port is refused instead.
  const std::vector<Case> cases = {
      {"accepted as it came", IndexJson("arm64", kDigest, "1000", pkg), "", pkg},
      {"size 512 MiB", IndexJson("arm64", kDigest, "536870912", pkg), "", pkg},
      {"size 0", IndexJson("arm64", kDigest, "0", pkg), "Service index archive size is out of bounds"},
      {"negative size", IndexJson("arm64", kDigest, "-1", pkg), "Service index archive size is out of bounds"},
      {"size 512 MiB + 1", IndexJson("arm64", kDigest, "536870913", pkg), "Service index archive size is out of bounds"},
      {"uppercase sha256", IndexJson("arm64", std::string(64, 'A'), "1", pkg), "Service index sha256 is invalid"},
      {"short sha256", IndexJson("arm64", std::string(63, 'a'), "1", pkg), "Service index sha256 is invalid"},
      {"arch in another case", IndexJson("ARM64", kDigest, "1", pkg),
       R"(Service index arch "ARM64" does not match "arm64")"},
      {"blank version", IndexJson("arm64", kDigest, "1", pkg, "  "), "Service index version is empty"},
      {"version is checked first", IndexJson("x", "", "0", "", ""), "Service index version is empty"},
      {"third origin", IndexJson("arm64", kDigest, "1", "https://mirror.test/s.zip"),
       "Service archive URL origin does not match feed"},
      {"other port is another origin", IndexJson("arm64", kDigest, "1", kGlobal + ":8443/s.zip"),
       "Service archive URL origin does not match feed"},
      {"regional rewrite onto the index's origin", IndexJson("arm64", kDigest, "1", kCN + "/service/s.zip"), "",
       kGlobal + "/service/s.zip"},
      {"regional rewrite of what was checked, without the spaces around it",
       IndexJson("arm64", kDigest, "1", " " + kCN + "/service/s.zip#   "), "", kGlobal + "/service/s.zip"},
      {"package over http", IndexJson("arm64", kDigest, "1", "http://" + std::string(selfupdate::kGlobalDownloadHost) + "/s.zip"),
       "validate Service archive URL: Service feed URL must use https"},
      {"not JSON", "{", "decode Service index: "},
      {"not an object", "[]", "decode Service index: "},
      {"wrong type", R"({"size":"1"})", "decode Service index: "},
  };
  for (const Case& c : cases) {
    Result<ServiceIndex> index = decodeServiceIndex(c.body, feed, "arm64");
    if (c.want_error.empty()) {
      // ASSERT and not EXPECT, because the next line dereferences the index. A failure here also
      // ends the rows that follow.
      ASSERT_TRUE(index.has_value()) << c.name << ": " << index.error().text();
      EXPECT_EQ(index->url, c.want_url) << c.name;
    } else {
      ASSERT_FALSE(index.has_value()) << c.name;
      EXPECT_TRUE(index.error().text().starts_with(c.want_error)) << c.name << ": " << index.error().text();
    }
  }
  EXPECT_TRUE(decodeServiceIndex(IndexJson("anything", kDigest, "1", pkg), feed, "").has_value())
      << "an empty expected arch accepts any";
}

TEST_F(FeedsTest, ReadsOnlyTheFirstMebibyte) {
  const std::string feed = kGlobal + "/service/latest.json";
  const std::string index = IndexJson("arm64", kDigest, "1", kGlobal + "/s.zip");
  // Fills the document to exactly kMaxIndexBytes, so the three spaces added below lie past the
  // bound. The subtraction is unsigned and needs an index shorter than the bound.
  std::string padded = index + std::string(kMaxIndexBytes - index.size(), ' ');
  EXPECT_TRUE(decodeServiceIndex(padded + "   ", feed, "arm64").has_value()) << "the value ends within 1 MiB";
  // The version alone is as long as the bound, so the cut falls inside its string literal and
  // leaves JSON that cannot be decoded.
  std::string long_version = IndexJson("arm64", kDigest, "1", kGlobal + "/s.zip", std::string(kMaxIndexBytes, 'v'));
  Result<ServiceIndex> cut = decodeServiceIndex(long_version, feed, "arm64");
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().text().starts_with("decode Service index: ")) << cut.error().text();
}

// The bound falls exactly after byte 1,048,576: a value that ends on that byte
// is read whole, one that ends a byte later is cut and refused.
TEST_F(FeedsTest, IndexEndingOnTheLastByteOfTheMebibyteIsRead) {
  const std::string feed = kGlobal + "/service/latest.json";
  const std::string index = IndexJson("arm64", kDigest, "1", kGlobal + "/s.zip");
  struct Case {
    const char* name;
    size_t ends_at;  // bytes up to and including the value's last
    bool read;
  };
  for (const Case& c :
       {Case{"ends on byte 1,048,576", 1048576, true}, Case{"ends on byte 1,048,577", 1048577, false}}) {
    // Leading spaces are legal JSON whitespace and push the value's last byte to ends_at. With
    // 1048577 the byte cut off is the closing brace, so the object stays open and decoding fails.
    const std::string body = std::string(c.ends_at - index.size(), ' ') + index;
    Result<ServiceIndex> got = decodeServiceIndex(body, feed, "arm64");
    if (c.read) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->url, kGlobal + "/s.zip") << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().text().starts_with("decode Service index: ")) << c.name << ": " << got.error().text();
    }
  }
}

}  // namespace
}  // namespace brindlex::servicebootstrap
