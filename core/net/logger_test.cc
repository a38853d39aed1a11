/*
 * Checks level filtering through a sink that collects formatted lines, then exact matching in the
 * capturing factory.
 */
#include "core/net/logger.h"

#include <gtest/gtest.h>

namespace brindlex::net {
namespace {

TEST(LoggerTest, LevelsPerScopeDecideWhatIsWritten) {
  std::vector<std::string> out;
  DefaultLoggerFactory factory(LogLevel::kWarn, [&](std::string_view scope, LogLevel level, std::string_view text) {
    out.push_back(std::string(scope) + " " + std::string(LogLevelName(level)) + ": " + std::string(text));
  });
  auto ice = factory.NewLogger("ice");
  auto turnc = factory.NewLogger("turnc");
  // Set after the logger was made, to show that levels are looked up per message and not fixed at
  // creation.
  factory.SetScopeLevel("turnc", LogLevel::kTrace);
  ice->Infof("hidden {}", 1);
  ice->Warnf("Failed to initialize mDNS {}: {}", "x.local", "boom");
  turnc->Tracef("sent {} bytes", 12);
  // Changes only the default, which "ice" follows for want of an override, so even its error is
  // dropped.
  factory.SetLevel(LogLevel::kDisabled);
  ice->Error("gone");
  EXPECT_EQ(out, (std::vector<std::string>{"ice WARNING: Failed to initialize mDNS x.local: boom",
                                           "turnc TRACE: sent 12 bytes"}));

  CapturingLoggerFactory capture;
  capture.NewLogger("dtls")->Debug("flight 1");
  EXPECT_TRUE(capture.Has("dtls", LogLevel::kDebug, "flight 1"));
  EXPECT_FALSE(capture.Has("dtls", LogLevel::kWarn, "flight 1"));
}

}  // namespace
}  // namespace brindlex::net
