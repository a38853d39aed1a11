/*
 * Runs expandPath over a table with the fixed home "/home/me" and compares either the exact path
 * or the exact error text.
 */
#include "core/config/expand_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace brindlex::config {
namespace {

TEST(ExpandPathTest, Table) {
  struct Case {
    std::string name;
    std::string path;
    std::string base;
    std::string want;        // when want_error is empty
    std::string want_error;
  };
  // Read at run time, because the expected result depends on where the test is started.
  const std::string cwd = std::filesystem::current_path().string();
  // In the second case "~/a/../b//c/" becomes "/home/me/a/../b//c/", and cleaning removes "a", the
  // doubled slash and the last one. The NUL case gives its length, 21 + 1 + 1 = 23, since a string
  // built without it would end before the NUL.
  const Case cases[] = {
      {"tilde alone", "~", "/etc/app", "/home/me", ""},
      {"tilde slash, cleaned", "~/a/../b//c/", "", "/home/me/b/c", ""},
      {"absolute ignores base", "/var/./log/", "/etc/app", "/var/log", ""},
      {"relative joins base", "logs", "/etc/app", "/etc/app/logs", ""},
      {"relative climbs from base", "../logs", "/etc/app", "/etc/logs", ""},
      {"relative without base joins cwd", "logs", "", cwd + "/logs", ""},
      {"no climbing above root", "/../..", "", "/", ""},
      {"other user's home", "~bob/logs", "/etc/app", "", "only current-user home expansion is supported"},
      {"empty", "", "/etc/app", "", "path must not be empty"},
      {"NUL inside", std::string("/etc/app/desktop.toml\0x", 23), "", "", "path must not contain a NUL byte"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = expandPath(c.path, "/home/me", c.base);
    if (c.want_error.empty()) {
      // Stops here on failure, since the next line reads the value.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.want_error) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindlex::config
