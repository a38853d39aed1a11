/*
 * Runs real /bin/sh scripts through runCommand and compares the output or the error text. The
 * first test covers exit outcomes, the output limit and a program that cannot be started. The
 * second waits out the real four-second budget and then tries a context cancelled beforehand.
 */
#include "core/selfupdate/run_command.h"

#include <gtest/gtest.h>

namespace brindlex::selfupdate {
namespace {

TEST(RunCommandTest, OutcomesAndBudgets) {
  struct Case {
    const char* name;
    std::string script;
    std::string want_output;
    std::string want_error;  // empty: success
  };
  for (const Case& c : std::vector<Case>{
           {"standard output only", "echo out; echo err >&2", "out\n", ""},
           {"exactly the output budget", "head -c 262144 /dev/zero", std::string(262144, '\0'), ""},
           {"one byte over the budget", "head -c 262145 /dev/zero",
            "", "Desktop update verifier sh: Desktop update verifier output exceeds budget: "},
           {"a failing tool", "echo reason >&2; exit 3", "", "Desktop update verifier sh: exit status 3: reason\n"},
       }) {
    Result<std::string> out = runCommand(Context::Background(), "/bin/sh", {"-c", c.script});
    if (c.want_error.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().text();
      EXPECT_EQ(*out, c.want_output) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      // The text must match in full: the overrun case ends in a colon and a space because its
      // script writes nothing to standard error.
      EXPECT_EQ(out.error().text(), c.want_error) << c.name;
    }
  }
  // The standard error kept is what fitted the budget.
  Result<std::string> noisy = runCommand(Context::Background(), "/bin/sh", {"-c", "head -c 262145 /dev/zero >&2"});
  ASSERT_FALSE(noisy);
  const std::string prefix = "Desktop update verifier sh: Desktop update verifier output exceeds budget: ";
  EXPECT_TRUE(noisy.error().text().starts_with(prefix));
  // The chunk that crosses the limit is dropped whole, so less than 262144 bytes may be kept;
  // hence an upper bound and not an equality.
  EXPECT_LE(noisy.error().text().size(), prefix.size() + kMaxVerifierOutputBytes);

  Result<std::string> missing = runCommand(Context::Background(), "/nonexistent/codesign", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Desktop update verifier codesign: fork/exec")) << missing.error().text();
}

TEST(RunCommandTest, AHangingToolAndWhatItStartedAreKilledAtTheBudget) {
  // The background sleep holds the output open: only killing the whole
  // session ends the wait.
  const auto started = std::chrono::steady_clock::now();
  Result<std::string> out = runCommand(Context::Background(), "/bin/sh", {"-c", "sleep 60 & sleep 60"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "Desktop update verifier sh: signal: killed\ndeadline exceeded: ");
  // 30 s lies between the 4 s budget and the 60 s sleeps, so a slow machine passes but waiting for
  // a sleep to finish fails.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel(Error());
  // The child is still started and then killed by the loop; the cancellation must be found inside
  // the joined error.
  Result<std::string> cancelled = runCommand(ctx, "/bin/sh", {"-c", "sleep 60"});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCancelled())) << cancelled.error().text();
}

}  // namespace
}  // namespace brindlex::selfupdate
