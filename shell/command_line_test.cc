/*
 * Runs one table of argument lists through scan_config_path and compares each outcome with the
 * expected path or error text. The rows cover both spellings of the option, the precedence of the
 * first one, and the difference between an empty separate value, which is accepted, and an empty
 * joined value, which fails.
 */
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace brindlex::shell {
namespace {

TEST(ScanConfigPath, FindsTheFirstConfigOption) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string path;  // or the error text when failing
    bool fails = false;
  };
  const Case cases[] = {
      {"no arguments", {}, ""},
      {"separate value", {"--config", "/etc/desktop.toml"}, "/etc/desktop.toml"},
      {"joined value", {"--config=/etc/desktop.toml"}, "/etc/desktop.toml"},
      {"joined value keeps later equals signs", {"--config=a=b=c"}, "a=b=c"},
      {"value that looks like an option", {"--config", "--version"}, "--version"},
      {"empty separate value is the default file", {"--config", ""}, ""},
      {"only the first option counts", {"--config", "first", "--config", "second"}, "first"},
      {"first option wins even when the later is broken", {"--config=first", "--config"}, "first"},
      {"other arguments are skipped", {"-v", "--configure", "x", "--config", "p"}, "p"},
      {"prefix without equals sign is ignored", {"--configx=y"}, ""},
      {"missing separate value", {"--config"}, "--config requires a file path", true},
      {"empty joined value", {"--config="}, "--config requires a file path", true},
      {"bytes that are not UTF-8", {"--config=\xff\xfe"}, "\xff\xfe"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = scan_config_path(c.args);
    if (c.fails) {
      // Stops the test on an unexpected success, since error() may only be read from a failed
      // result.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.path) << c.name;
    } else {
      // The streamed error text is evaluated only when the assertion fails, so error() is not
      // touched on a success.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.path) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindlex::shell
