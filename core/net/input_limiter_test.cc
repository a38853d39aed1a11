/*
 * Checks the limiter against real log output: which lines of a flood pass, what count the next
 * passing line reports, and that lines the logger would not write use up nothing. The tests run on
 * the real clock, so the loops must finish within the one-second period for the expected lines to
 * hold.
 */
#include "core/net/input_limiter.h"

#include <gtest/gtest.h>

#include <thread>

namespace brindlex::net {
namespace {

TEST(InputLogLimiterTest, AFloodWritesAFewLinesOfEachKindAndTheNextLineCountsTheRest) {
  CapturingLoggerFactory capture;
  auto log = capture.NewLogger("ice");
  InputLogLimiter limiter;
  // One kind floods; six others arrive in between: one line of the flood and
  // four of the others fill the second.
  for (int i = 0; i < 5000; ++i) {
    limiter.Warnf(log.get(), "Discard request from {}", i);
    if (i % 1000 == 1) limiter.Warnf(log.get(), "Refused candidate {} of {}", i, 6);
    // Each of these other kinds comes right after a held flood line, so the ones that pass report
    // exactly one suppressed line.
    if (i == 2) limiter.Warnf(log.get(), "Role conflict {}", i);
    if (i == 3) limiter.Warnf(log.get(), "Bad fingerprint {}", i);
    if (i == 4) limiter.Warnf(log.get(), "Malformed {}", i);
    if (i == 5) limiter.Warnf(log.get(), "Unknown sender {}", i);
    if (i == 6) limiter.Warnf(log.get(), "Too late {}", i);
  }
  std::vector<std::string> texts;
  for (const auto& line : capture.Lines()) texts.push_back(line.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Discard request from 0", "Refused candidate 1 of 6 (1 lines suppressed)",
                                             "Role conflict 2 (1 lines suppressed)",
                                             "Bad fingerprint 3 (1 lines suppressed)",
                                             "Malformed 4 (1 lines suppressed)"}));
  // 5000 flood lines, 5 refused candidates (i = 1, 1001, 2001, 3001, 4001) and 5 single kinds make
  // 5010 calls; 5 passed, so 5005 were held.
  const uint64_t held = 5000 + 5 + 5 - 5;
  EXPECT_EQ(limiter.suppressed(), held);

  // A period later lines pass again; the first says what was held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  limiter.Warnf(log.get(), "Discard request from {}", "late");
  limiter.Warnf(log.get(), "Discard request from {}", "later");
  limiter.Warnf(log.get(), "Malformed {}", "again");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 7u);
  // Four held lines were already reported by the passing lines above, so 5005 - 4 = 5001 remain
  // for this one.
  EXPECT_EQ(lines[5].text, "Discard request from late (" + std::to_string(held - 4) + " lines suppressed)");
  EXPECT_EQ(lines[6].text, "Malformed again (1 lines suppressed)");
}

TEST(InputLogLimiterTest, LinesALoggerWouldNotWriteTakeNoShare) {
  DefaultLoggerFactory quiet(LogLevel::kError, [](std::string_view, LogLevel, std::string_view) {});
  auto log = quiet.NewLogger("ice");
  // One line an hour: had a hidden line taken the share, the Allow below would be refused.
  InputLogLimiter limiter(1, std::chrono::hours(1));
  for (int i = 0; i < 10; ++i) limiter.Warnf(log.get(), "hidden {}", i);
  EXPECT_EQ(limiter.suppressed(), 0u);
  // Starts at a value other than 0 to show that Allow writes the count even when nothing was held.
  uint64_t held = 7;
  EXPECT_TRUE(limiter.Allow("a", &held));
  EXPECT_EQ(held, 0u);
  // A new kind is refused too, because the window's only line is spent.
  EXPECT_FALSE(limiter.Allow("b"));
  limiter.Warnf(nullptr, "no logger {}", 1);
}

TEST(OversizedDatagramsTest, EveryDropCountsOneLineASecond) {
  CapturingLoggerFactory capture;
  auto log = capture.NewLogger("ice");
  OversizedDatagrams dropped;
  for (int i = 0; i < 100; ++i) dropped.Drop(log.get(), "candidate x", 8192);
  EXPECT_EQ(dropped.count(), 100u);
  ASSERT_EQ(capture.Lines().size(), 1u);
  // The one line that passes is the first drop's, so it says 1 although the count reaches 100.
  EXPECT_EQ(capture.Lines()[0].text, "Dropped a datagram longer than 8192 bytes on candidate x (1 so far)");
}

}  // namespace
}  // namespace brindlex::net
