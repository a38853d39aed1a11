/*
 * Checks the glob match and the permission lookup with one table of named cases each; the name is
 * printed with a failed case.
 */
#include "framework/command_authority.h"

#include <gtest/gtest.h>

namespace brindlex::framework {
namespace {

TEST(MatchesGlob, Table) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"exact", "main", "main", true},
      {"exact is not a prefix", "main", "main2", false},
      {"exact is case-sensitive", "main", "Main", false},
      {"star any run", "pre*", "preview-1", true},
      {"star empty run", "pre*", "pre", true},
      {"star in the middle backtracks", "a*b*c", "axxbyybc", true},
      {"star cannot skip a literal", "a*c", "ab", false},
      {"question mark one character", "w?", "w1", true},
      {"question mark not zero", "w?", "w", false},
      {"empty pattern", "", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesGlob(c.pattern, c.text), c.match) << c.name;
  }
}

TEST(CommandAuthority, Table) {
  // A local-only entry for the window "main" without web view patterns, so the window label alone
  // decides.
  ResolvedCommand main_only{true, {"main"}, {}};
  // "both" is allowed for "main" and denied under "*", so a refusal there can only come from the
  // denied table.
  CommandAuthority authority({{"plugin:test|echo", {main_only}}, {"plugin:test|both", {main_only}}},
                             {{"plugin:test|both", {ResolvedCommand{true, {"*"}, {}}}}}, false);
  // The lookup reads only the local flag of an origin; the url plays no part in it.
  CommandOrigin local{true, "brindlex://localhost/index.html"};
  CommandOrigin remote{false, "https://example.com/"};
  struct Case {
    const char* name;
    const char* invoke;
    const char* window;
    const CommandOrigin* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"allowed from main", "plugin:test|echo", "main", &local, true},
      {"other window", "plugin:test|echo", "other", &local, false},
      {"remote origin in main", "plugin:test|echo", "main", &remote, false},
      {"no entry", "plugin:test|nothing", "main", &local, false},
      {"deny wins", "plugin:test|both", "main", &local, false},
  };
  for (const Case& c : cases) {
    // The window label is passed as the web view label too, as DispatchPageMessage does.
    EXPECT_EQ(authority.Allows(c.invoke, c.window, c.window, *c.origin), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::framework
