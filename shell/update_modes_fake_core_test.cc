#include "shell/update_modes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/base/json.h"
#include "shell/startup.h"
#include "shell/testing/fake_core.h"
#include "shell/update_policy.h"
#include "shell/version.h"

namespace brindlex::shell {
namespace {

TEST(UpdateCli, Grammar) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string outcome;  // "yes", "no" or the error text
  };
  // The two stray-word cases differ in order alone: "--verbose" stands before both update words in
  // one and after "update" in the other, so only the second fails.
  const std::vector<Case> cases = {
      {"both words", {"update", "--apply-if-idle"}, "yes"},
      {"either order", {"--apply-if-idle", "update"}, "yes"},
      {"repeats change nothing", {"update", "update", "--apply-if-idle"}, "yes"},
      {"after --config and its path", {"--config", "update", "update", "--apply-if-idle"}, "yes"},
      {"after --config=", {"--config=a.toml", "update", "--apply-if-idle", "--config=b"}, "yes"},
      {"a stray word before both is ignored", {"--verbose", "update", "--apply-if-idle"}, "yes"},
      {"a stray word after one fails", {"update", "--verbose", "--apply-if-idle"},
       "unsupported Desktop update CLI argument: --verbose"},
      {"update alone", {"update"}, "Desktop update CLI currently supports only `update --apply-if-idle`"},
      {"apply alone", {"x", "--apply-if-idle"}, "`--apply-if-idle` requires the `update` subcommand"},
      {"trailing --config fails even without update", {"--config"}, "--config requires a file path"},
      {"trailing --config after both", {"update", "--apply-if-idle", "--config"}, "--config requires a file path"},
      {"nothing asked", {"--version", "other"}, "no"},
      {"no arguments", {}, "no"},
  };
  for (const Case& c : cases) {
    Result<bool> got = scan_update_cli(c.args);
    // The three outcomes are folded into one string, so a wrong answer and a wrong error text both
    // show in the same comparison.
    EXPECT_EQ(got ? (*got ? "yes" : "no") : got.error().text(), c.outcome) << c.name;
  }
}

TEST(UpdatePolicy, FeedTeamArchAndBundle) {
  // The two whole placeholders are replaced, while the unfinished "{ar" at the end is copied as it
  // stands.
  EXPECT_EQ(feed_for_arch("https://h/{arch}/{arch}x/{ar"),
            "https://h/" + std::string(kUpdateArch) + "/" + std::string(kUpdateArch) + "x/{ar");
  Result<json::Document> policy = json::Document::Parse(update_policy_json());
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->root().Find("arch")->string_value(), kUpdateArch);
  EXPECT_EQ(policy->root().Find("team")->string_value(), "ZQ3RW8XM5P");
  EXPECT_EQ(policy->root().Find("test_root")->string_value(), "");
  EXPECT_EQ(policy->root().Find("feed")->string_value(),
            "https://download.brindlex.com/desktop/" + std::string(kUpdateArch) + "/latest.json");
  EXPECT_EQ(bundle_path_of("/Applications/B.app/Contents/MacOS/brindlex-client").value(), "/Applications/B.app");
  // From /x/y/z the climb goes to /x/y, /x and /, which still counts as the third level. From /y/z
  // it reaches / after two steps and has no level left, so the next case fails.
  EXPECT_EQ(bundle_path_of("/x/y/z").value(), "/");
  EXPECT_EQ(bundle_path_of("/y/z").error().text(), "Desktop executable has no App parent");
}

// The shell run in a child process against the stand-in core: its exit
// status, its standard output and the lines the stand-in logged.
struct ShellRun {
  // Stays -1 when the child did not exit normally, for example when a signal ended it, and so
  // matches no expected status.
  int exit_code = -1;
  std::string out;
  std::vector<std::string> calls;
  std::vector<std::string> records;
};

// Reads until end of file or an error, then closes fd. A pipe reports end of file only when every
// copy of its write end is closed.
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

std::string BuildInformationReply() {
  const BuildInformation& b = shell_build_information();
  json::Writer w;
  w.BeginObject().Key("result").BeginObject();
  w.Key("build_time").String(b.build_time).Key("commit").String(b.commit).Key("tag").String(b.tag);
  w.EndObject().EndObject();
  return w.Take();
}

// A null helper_parent leaves the helper variables untouched. An empty string sets the parent
// variable to empty, which still counts as set.
ShellRun RunShell(std::vector<std::string> args, const char* helper_parent) {
  int log[2];
  int out[2];
  EXPECT_EQ(pipe(log), 0);
  EXPECT_EQ(pipe(out), 0);
  const std::string build_reply = BuildInformationReply();
  pid_t pid = fork();
  if (pid == 0) {
    // Unless it is handled, the alarm signal ends a hanging child after 20 seconds; that closes
    // its pipe ends and releases the parent's reads.
    alarm(20);
    close(log[0]);
    close(out[0]);
    dup2(out[1], STDOUT_FILENO);
    if (helper_parent != nullptr) {
      setenv(kHelperParentVariable, helper_parent, 1);
      setenv(kHelperIdVariable, "tx-1", 1);
    }
    testing::set_fake_core_log_fd(log[1]);
    testing::set_fake_core(testing::scripted({
        {"build_information", build_reply},
        {"update_apply_if_idle",
         R"({"result":{"target":{"tag":"v2"},"status":"updated","current":{"tag":"v1"}}})"},
    }));
    std::vector<char*> argv{const_cast<char*>("brindlex-client")};
    for (std::string& a : args) argv.push_back(a.data());
    // The closing null is part of the argv convention but not of the count: two arguments give
    // four entries and an argc of 3.
    argv.push_back(nullptr);
    run_main(static_cast<int>(argv.size() - 1), argv.data());
  }
  // The parent must drop its own copies of the write ends, or the reads below would wait forever
  // for end of file.
  close(log[1]);
  close(out[1]);
  ShellRun run;
  // The log is read to its end first, so the child's output has to fit in the pipe's buffer
  // meanwhile; the single short line expected here does.
  const std::string lines = ReadAll(log[0]);
  run.out = ReadAll(out[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  size_t from = 0;
  // Only lines ended by a newline are taken; a cut-off tail is left out. The offsets 5 and 10
  // below are the lengths of "call " and "emergency ".
  for (size_t nl; (nl = lines.find('\n', from)) != std::string::npos; from = nl + 1) {
    std::string line = lines.substr(from, nl - from);
    if (line.starts_with("call ")) run.calls.push_back(testing::operation_of(line.substr(5)));
    if (line.starts_with("emergency ")) run.records.push_back(line.substr(10));
  }
  return run;
}

TEST(UpdateModes, CommandLineRunsPrintOneLineOrFailWithTheGrammarText) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* helper_parent;
    int exit_code;
    std::string out;
    std::string mode_call;  // the one update call made, or ""
    std::string failure;    // the start-up failure record, or ""
  };
  // The scripted reply names target, status and current in that order, inside "result". The
  // printed line has the wrapper removed and the keys sorted, so a match shows that the reply was
  // rewritten and not copied.
  const std::string kPrinted = R"({"current":{"tag":"v1"},"status":"updated","target":{"tag":"v2"}})"
                               "\n";
  // In the case where the helper variable and the update words are both present, only
  // update_helper may be called, which fixes the helper as the first choice.
  const std::vector<Case> cases = {
      {"apply if idle", {"update", "--apply-if-idle"}, nullptr, 0, kPrinted, "update_apply_if_idle", ""},
      {"word order", {"--apply-if-idle", "--config", "c.toml", "update"}, nullptr, 0, kPrinted,
       "update_apply_if_idle", ""},
      {"stray word", {"update", "now", "--apply-if-idle"}, nullptr, 1, "", "",
       "Desktop startup failed: unsupported Desktop update CLI argument: now"},
      {"update alone", {"update"}, nullptr, 1, "", "",
       "Desktop startup failed: Desktop update CLI currently supports only `update --apply-if-idle`"},
      {"trailing --config", {"update", "--apply-if-idle", "--config"}, nullptr, 1, "", "",
       "Desktop startup failed: --config requires a file path"},
      {"helper environment wins", {"update", "--apply-if-idle"}, "/Applications", 0, "", "update_helper", ""},
      {"empty helper parent still selects the helper", {}, "", 0, "", "update_helper", ""},
  };
  for (const Case& c : cases) {
    ShellRun run = RunShell(c.args, c.helper_parent);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    std::vector<std::string> mode_calls;
    for (const std::string& op : run.calls) {
      // Other operations, such as the scripted build_information, may be logged as well, so only
      // the two update operations are kept for the comparison.
      if (op == "update_helper" || op == "update_apply_if_idle") mode_calls.push_back(op);
    }
    EXPECT_EQ(mode_calls, c.mode_call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.mode_call})
        << c.name;
    if (!c.failure.empty()) {
      // Looked up among the records instead of compared with the whole list, since other records
      // may stand beside it.
      EXPECT_NE(std::find(run.records.begin(), run.records.end(), c.failure), run.records.end()) << c.name;
    }
    // Holds for the failing cases too: once an update word or the helper variable is present, the
    // run must end without starting the application.
    EXPECT_EQ(std::count(run.calls.begin(), run.calls.end(), "initialize"), 0) << c.name;
  }
}

TEST(UpdateHelper, SendsParentIdConfigAndPolicy) {
  setenv(kHelperParentVariable, "/Applications", 1);
  setenv(kHelperIdVariable, "tx-9", 1);
  EXPECT_EQ(run_update_helper("/c.toml"), Result<bool>(true));
  // The whole command text is compared, so the key order counts: config_path, id and parent, then
  // policy.
  EXPECT_EQ(testing::fake_core_commands_for("update_helper"),
            std::vector<std::string>{R"({"operation":"update_helper","update":{"config_path":"/c.toml","id":"tx-9",)"
                                     R"("parent":"/Applications","policy":)" +
                                     update_policy_json() + "}}"});
  struct Case {
    const char* name;
    const char* id;  // null: unset
    const char* parent;
    const char* error;
  };
  // In the second case QuotedBytes writes the byte 0xff as \xff and puts a backslash before the
  // quote. In the third, 0xc3 opens a two-byte UTF-8 sequence whose second byte is missing.
  const Case cases[] = {
      {"id missing", nullptr, "/A", "environment variable not found"},
      {"id not unicode", "a\xff\"", "/A", R"(environment variable was not valid unicode: "a\xff\"")"},
      {"parent not UTF-8", "tx", "/A\xc3", "Desktop update helper parent is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    setenv(kHelperParentVariable, c.parent, 1);
    if (c.id == nullptr) {
      unsetenv(kHelperIdVariable);
    } else {
      setenv(kHelperIdVariable, c.id, 1);
    }
    // The config path can be empty here because each case fails on the environment before a
    // command is built.
    Result<bool> got = run_update_helper("");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
  unsetenv(kHelperParentVariable);
  // The id is still set from the last case, so this shows that the parent variable alone selects
  // the mode.
  EXPECT_EQ(run_update_helper(""), Result<bool>(false));
  testing::set_fake_core(testing::scripted(
      {{"update_helper", R"({"error_summary":"no transaction","error_code":"desktop_native_failed"})"}}));
  setenv(kHelperParentVariable, "/A", 1);
  setenv(kHelperIdVariable, "tx", 1);
  // The core's whole error object becomes the error text, with error_code moved before
  // error_summary although the script has them the other way round.
  EXPECT_EQ(run_update_helper("").error().text(),
            R"({"error_code":"desktop_native_failed","error_summary":"no transaction"})");
}

}  // namespace
}  // namespace brindlex::shell
