/*
 * Compares WriteConfigJson's output with complete JSON strings, so a moved, missing or extra key
 * fails as surely as a wrong value. A second table sets nothing but base_url and checks what
 * AutoCloudRouting and IsProdRealm make of it.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>

#include <string>

#include "core/cloudroute/production_domains.h"

namespace brindlex::config {
namespace {

// A writer error is recorded without stopping the test, so the text comparison still runs and
// shows what was written.
std::string ToJson(const Config& config) {
  json::Writer w;
  WriteConfigJson(w, config);
  EXPECT_TRUE(w.error().ok());
  return w.Take();
}

// Stands for a configuration read from a file, before routing facts are added. The log values are
// given by position and must follow the field order of LogConfig. The path is set although no
// expected text contains it, so writing it out would fail the test.
Config Loaded() {
  Config c;
  c.cloud.base_url = "https://cloud.example";
  c.log = {"json", "info", "file", "/home/me/.brindlex/logs", 72, "1h", 10000000, 500000000};
  c.source = "file";
  c.path = "/home/me/.brindlex/desktop.toml";
  return c;
}

TEST(WriteConfigJsonTest, KeyOrderAndOmissions) {
  struct Case {
    std::string name;
    Config config;
    std::string want;
  };
  Config routed = Loaded();
  routed.cloud = {"https://app.example", true, "prod", {"https://a.example", "https://b.example"}};
  routed.update = {true, "https://feed.example/a.xml"};
  routed.window.use_system_title_bar = true;
  routed.diagnostics.interaction_flight_recorder = true;
  // The first entry has the same name as a real output key. It must appear as a string in the list
  // and leave the value of "source" alone.
  routed.unknown_keys = {"source", "log.colour"};

  // Shared by two cases. It ends with the closing brace of the log object and no comma, so the
  // text after it starts with one.
  const std::string log_json =
      R"("log":{"format":"json","level":"info","output":"file","dir":"/home/me/.brindlex/logs",)"
      R"("retention_hours":72,"rotation_interval":"1h","max_file_bytes":10000000,)"
      R"("max_total_bytes":500000000})";
  // The default-made Config shows which keys remain when nothing is set: base_url and the log
  // texts as empty strings, numbers as 0 and switches as false.
  const Case cases[] = {
      {"empty record of a failed load", Config{},
       R"({"cloud":{"base_url":""},"log":{"format":"","level":"","output":"","dir":"",)"
       R"("retention_hours":0,"rotation_interval":"","max_file_bytes":0,"max_total_bytes":0},)"
       R"("update":{"early_access":false},"window":{"use_system_title_bar":false},)"
       R"("diagnostics":{"interaction_flight_recorder":false},"source":""})"},
      {"loaded without routing facts", Loaded(),
       R"({"cloud":{"base_url":"https://cloud.example"},)" + log_json +
           R"(,"update":{"early_access":false},"window":{"use_system_title_bar":false},)"
           R"("diagnostics":{"interaction_flight_recorder":false},"source":"file"})"},
      {"every optional key present", routed,
       R"({"cloud":{"base_url":"https://app.example","auto_routing":true,"realm":"prod",)"
       R"("seed_origins":["https://a.example","https://b.example"]},)" + log_json +
           R"(,"update":{"early_access":true,"feed_override":"https://feed.example/a.xml"},)"
           R"("window":{"use_system_title_bar":true},)"
           R"("diagnostics":{"interaction_flight_recorder":true},"source":"file",)"
           R"("unknown_keys":["source","log.colour"]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToJson(c.config), c.want) << c.name;
  }
}

TEST(ConfigRealmTest, AutoRoutingAndProdRealm) {
  struct Case {
    std::string name;
    std::string base_url;
    bool want_auto;
    bool want_prod;
  };
  const std::string app(cloudroute::kChinaAppHost);
  // Blanks trim to nothing and count as automatic, which implies the production realm. "autox"
  // shows that the whole word must match, and the http case that a trusted host does not suffice
  // without https.
  const Case cases[] = {
      {"empty", "", true, true},
      {"blanks", " \t ", true, true},
      {"Auto with blanks", "  AUTO ", true, true},
      {"autox", "autox", false, false},
      {"trusted origin with slash", "https://" + app + "/", false, true},
      {"trusted host over http", "http://" + app, false, false},
      {"other origin", "https://cloud.example", false, false},
  };
  for (const Case& c : cases) {
    Config config;
    config.cloud.base_url = c.base_url;
    EXPECT_EQ(config.AutoCloudRouting(), c.want_auto) << c.name;
    EXPECT_EQ(config.IsProdRealm(), c.want_prod) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::config
