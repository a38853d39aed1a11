/*
 * Tests the judgement on fixed strings and the gathering on a controlled environment. The fixture
 * clears the four variables that are read and provides a path for a stand-alone local-time link,
 * so the time zone tests do not depend on the machine's own settings. The link's target need not
 * exist, because only its text is read.
 */
#include "core/cloudroute/region_hint.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/cloudroute/internal/region_hint.h"

namespace brindlex::cloudroute {
namespace {

TEST(PreferCNWeakHintTest, Table) {
  struct Case {
    std::string name;
    std::string timezone;
    std::string locale;
    bool want;
  };
  // Time zone and locale are each enough alone. In the Berlin row the zone does not match, so the
  // locale decides.
  const Case cases[] = {
      {"shanghai whatever the locale", "Asia/Shanghai", "en_US.UTF-8", true},
      {"prc in other case and blanks", "  prc ", "", true},
      {"urumqi", "Asia/Urumqi", "", true},
      {"hong kong is not mainland", "Asia/Hong_Kong", "", false},
      {"zh_CN", "", "zh_CN", true},
      {"zh-Hans-CN with encoding", "Europe/Berlin", "zh-Hans-CN.UTF-8", true},
      {"zh_TW", "", "zh_TW.UTF-8", false},
      {"en_US", "", "en_US", false},
      {"nothing", "", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PreferCNWeakHint(c.timezone, c.locale), c.want) << c.name;
  }
}

class SystemWeakHintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values inherited from the machine would otherwise win over the link or over a variable set
    // by a test.
    for (const char* name : {"TZ", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
    std::string tmpl = (std::filesystem::temp_directory_path() / "region-hint-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    link_ = dir_ + "/localtime";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string link_;
};

TEST_F(SystemWeakHintTest, TimeZoneFromTZBeforeTheLink) {
  ASSERT_EQ(symlink("/usr/share/zoneinfo/Asia/Shanghai", link_.c_str()), 0);
  setenv("TZ", " Europe/Paris ", 1);
  EXPECT_EQ(internal::SystemWeakHintWithLink(link_.c_str()).timezone, "Europe/Paris");
}

TEST_F(SystemWeakHintTest, TimeZoneFromTheLinkAfterZoneinfo) {
  ASSERT_EQ(symlink("../usr/share/zoneinfo/Asia/Shanghai", link_.c_str()), 0);
  // A blank TZ must count as unset, or the link would never be consulted. The relative target
  // shows that only the text after "zoneinfo/" matters.
  setenv("TZ", "  ", 1);
  EXPECT_EQ(internal::SystemWeakHintWithLink(link_.c_str()).timezone, "Asia/Shanghai");
}

TEST_F(SystemWeakHintTest, NoTimeZoneWithoutZoneinfoInTheLink) {
  ASSERT_EQ(symlink("/etc/zones/UTC", link_.c_str()), 0);
  EXPECT_EQ(internal::SystemWeakHintWithLink(link_.c_str()).timezone, "");
  // Here readlink itself fails, which gives an empty zone just as a target without the marker
  // does.
  EXPECT_EQ(internal::SystemWeakHintWithLink((dir_ + "/missing").c_str()).timezone, "");
}

TEST_F(SystemWeakHintTest, LocaleFromFirstNonEmptyVariable) {
  struct Case {
    std::string name;
    // A null pointer means the variable is unset, while "" means it is set but empty; both must be
    // passed over.
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::string want;
  };
  const Case cases[] = {
      {"LC_ALL first", "zh_CN.UTF-8", "de_DE", "fr_FR", "zh_CN.UTF-8"},
      {"blank LC_ALL skipped", "  ", " de_DE ", "fr_FR", "de_DE"},
      {"LANG last", nullptr, "", "fr_FR", "fr_FR"},
      {"none", nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    // All three variables are set or cleared for each case, so no value carries over from the row
    // before.
    for (auto [name, value] : {std::pair{"LC_ALL", c.lc_all}, std::pair{"LC_MESSAGES", c.lc_messages},
                               std::pair{"LANG", c.lang}}) {
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
    // This call reads the real /etc/localtime, so only the locale is compared; the time zone would
    // vary with the machine.
    EXPECT_EQ(SystemWeakHint().locale, c.want) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::cloudroute
