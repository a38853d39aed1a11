/*
 * Checks the build stamp from three sides: that the shell reports the values the core is linked
 * with, that the comparison accepts nothing but an exact match, and that other argument lists do
 * not ask for the version. The comparison and text cases use fixed values, so they hold for
 * whatever stamp the build carries.
 */
#include "shell/version.h"

#include <gtest/gtest.h>

#include "core/versioninfo/versioninfo.h"
#include "shell/context_tables.h"

namespace brindlex::shell {
namespace {

TEST(BuildInformation, IsTheStampTheCoreCarries) {
  const versioninfo::Info& stamped = versioninfo::Stamped();
  EXPECT_EQ(shell_build_information().tag, stamped.tag);
  EXPECT_EQ(shell_build_information().commit, stamped.commit);
  EXPECT_EQ(shell_build_information().build_time, stamped.build_time);
  EXPECT_EQ(version_text(BuildInformation{"v1.0.2", "abcdef012", "2026-12-12 18:12:46"}),
            "tag: v1.0.2\ncommit: abcdef012\nbuild time: 2026-12-12 18:12:46\n");
}

TEST(BuildInformation, TagIsTheApplicationVersionAfterV) {
  // Ties two separately supplied values together: for application version 1.0.2 the stamped tag
  // has to be "v1.0.2", so changing one without the other fails here.
  EXPECT_EQ(shell_build_information().tag, "v" + std::string(GeneratedAppConfig().version));
}

TEST(BuildInformation, IsTheSameOnlyForExactlyTheThreeEqualStrings) {
  const BuildInformation build{"v1.0.2", "abcdef012", "2026-12-12 18:12:46"};
  struct Case {
    const char* name;
    const char* reply;
    bool same;
  };
  const Case cases[] = {
      {"equal, any key order", R"({"commit":"abcdef012","build_time":"2026-12-12 18:12:46","tag":"v1.0.2"})", true},
      {"different tag", R"({"tag":"v1.0.3","commit":"abcdef012","build_time":"2026-12-12 18:12:46"})", false},
      {"surrounding space", R"({"tag":" v1.0.2","commit":"abcdef012","build_time":"2026-12-12 18:12:46"})", false},
      {"extra key", R"({"tag":"v1.0.2","commit":"abcdef012","build_time":"2026-12-12 18:12:46","x":""})", false},
      {"missing key", R"({"tag":"v1.0.2","commit":"abcdef012"})", false},
      {"non-string value", R"({"tag":"v1.0.2","commit":"abcdef012","build_time":20261212})", false},
      {"null", "null", false},
      {"array", R"(["v1.0.2","abcdef012","2026-12-12 18:12:46"])", false},
  };
  for (const Case& c : cases) {
    Result<json::Document> doc = json::Document::Parse(c.reply);
    // Every reply is valid JSON, including null and the array, so a false result comes from the
    // comparison and not from a parse failure.
    ASSERT_TRUE(doc.has_value()) << c.name;
    EXPECT_EQ(same_build_information(doc->root(), build), c.same) << c.name;
  }
}

// None of these lists is the single argument "--version", so print_version returns before it
// contacts the core, and no fake core is set up.
TEST(PrintVersion, OnlyTheSoleVersionArgumentAsks) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--version", "--config=x"}, {"-v", "--version"}, {"--Version"}, {"version"}}) {
    Result<VersionRequest> got = print_version(args);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, VersionRequest::kNotAsked);
  }
}

}  // namespace
}  // namespace brindlex::shell
