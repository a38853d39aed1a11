/*
 * Parses a configuration, reads its settings, derives the chrome for "linux" and compares the
 * composed script byte for byte. The expected text is joined from one Global call for each global,
 * so a missing, extra or misplaced global fails just as a wrong value does. Two further tests stop
 * at the reader: one lists configurations it must refuse, the other the values that may switch the
 * system title bar on.
 */
#include "shell/init_script.h"

#include <gtest/gtest.h>

namespace brindlex::shell {
namespace {

// The value is pasted in as JavaScript source, so strings must arrive with their quotes. Flags
// left out of a property descriptor default to false, which is what locks the global.
std::string Global(const std::string& name, const std::string& value) {
  return "Object.defineProperty(globalThis,'" + name + "',{value:" + value + "});";
}

// No configuration in the table asks for the system title bar, so every case expects this same
// chrome.
const std::string kChrome = Global("__BRINDLEX_WINDOW_CHROME__", R"({"mode":"custom-controls","platform":"linux"})");

TEST(InitScript, DefinesTheGlobalsInAFixedOrder) {
  struct Case {
    const char* name;
    const char* config;
    std::string script;
  };
  // Expected in every script although no configuration mentions it: this global does not depend on
  // the input.
  const std::string desktop = Global("__BRINDLEX_DESKTOP__", "true");
  const std::string base = Global("__BRINDLEX_CLOUD_BASE__", R"("https://a.example")");
  // Two cases pin exact text. Seeds lose only the blanks between tokens: 1.50 keeps its final zero
  // and "b" stays ahead of "a". In the escaping case the quote, backslash, newline and control
  // character stay escaped, while the three-byte UTF-8 character and "<" pass through raw.
  const Case cases[] = {
      {"base only", R"({"cloud":{"base_url":"https://a.example"}})", desktop + base + kChrome},
      {"empty base accepted", R"({"cloud":{"base_url":""}})",
       desktop + Global("__BRINDLEX_CLOUD_BASE__", R"("")") + kChrome},
      {"everything, members in another order",
       R"({"diagnostics":{"interaction_flight_recorder":true},
           "cloud":{"seed_origins":["https://b.example","https://a.example"],"auto_routing":true,"realm":"prod",
                    "base_url":"https://a.example"}})",
       desktop + base + Global("__BRINDLEX_CLOUD_REALM__", R"("prod")") +
           Global("__BRINDLEX_CLOUD_SEEDS__", R"(["https://b.example","https://a.example"])") + kChrome +
           Global("__BRINDLEX_DESKTOP_FLIGHT_RECORDER__", "true")},
      {"empty realm defines nothing", R"({"cloud":{"base_url":"https://a.example","realm":""}})",
       desktop + base + kChrome},
      {"seeds need automatic routing", R"({"cloud":{"base_url":"https://a.example","seed_origins":["x"]}})",
       desktop + base + kChrome},
      {"automatic routing without seeds", R"({"cloud":{"base_url":"https://a.example","auto_routing":true}})",
       desktop + base + kChrome},
      {"seeds keep their elements as received",
       R"({"cloud":{"base_url":"https://a.example","auto_routing":true,"seed_origins":[ "x" , 1.50, {"b":1,"a":2} ]}})",
       desktop + base + Global("__BRINDLEX_CLOUD_SEEDS__", R"(["x",1.50,{"b":1,"a":2}])") + kChrome},
      {"flight recorder must be JSON true",
       R"({"cloud":{"base_url":"https://a.example"},"diagnostics":{"interaction_flight_recorder":"true"}})",
       desktop + base + kChrome},
      {"strings escaped as standard JSON",
       "{\"cloud\":{\"base_url\":\"q\\\"b\\\\s\\n\\u0001\xe2\x80\xa8<\"}}",
       desktop + Global("__BRINDLEX_CLOUD_BASE__", "\"q\\\"b\\\\s\\n\\u0001\xe2\x80\xa8<\"") + kChrome},
  };
  for (const Case& c : cases) {
    Result<json::Document> doc = json::Document::Parse(c.config);
    // An ASSERT leaves the whole test, not just this round, so the cases after a failed parse do
    // not run.
    ASSERT_TRUE(doc.has_value()) << c.name;
    Result<StartupSettings> settings = read_startup_settings(doc->root());
    ASSERT_TRUE(settings.has_value()) << c.name;
    WindowChrome chrome = window_chrome_for_platform("linux", settings->use_system_title_bar);
    EXPECT_EQ(compose_init_script(*settings, chrome), c.script) << c.name;
  }
  // Checks the helper against a length counted by hand: 34 characters before the name, 36 in it, 9
  // up to the value, 4 for "true" and 3 to close make 86.
  EXPECT_EQ(Global("__BRINDLEX_DESKTOP_FLIGHT_RECORDER__", "true").size(), 86u);
}

TEST(InitScript, RequiresTheCloudBaseAsAString) {
  // Each input misses the string in its own way: no table, an empty table, null, a number, a
  // string where the table belongs, and a root that is no object.
  for (const char* config : {R"({})", R"({"cloud":{}})", R"({"cloud":{"base_url":null}})",
                             R"({"cloud":{"base_url":7}})", R"({"cloud":"https://a.example"})", R"(null)"}) {
    Result<json::Document> doc = json::Document::Parse(config);
    ASSERT_TRUE(doc.has_value());
    Result<StartupSettings> settings = read_startup_settings(doc->root());
    ASSERT_FALSE(settings.has_value()) << config;
    EXPECT_EQ(settings.error().text(), "Desktop Cloud configuration is missing") << config;
  }
}

TEST(InitScript, SystemTitleBarOnlyForJsonTrue) {
  for (auto [value, expected] : {std::pair{"true", true}, std::pair{"\"true\"", false}, std::pair{"1", false},
                                 std::pair{"null", false}}) {
    // The base URL is needed for the read to succeed at all. The value goes in unquoted, so the
    // second case supplies its own quotes to become a JSON string.
    std::string config = std::string(R"({"cloud":{"base_url":""},"window":{"use_system_title_bar":)") + value + "}}";
    Result<json::Document> doc = json::Document::Parse(config);
    ASSERT_TRUE(doc.has_value());
    Result<StartupSettings> settings = read_startup_settings(doc->root());
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->use_system_title_bar, expected) << value;
  }
}

}  // namespace
}  // namespace brindlex::shell
