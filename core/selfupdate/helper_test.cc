/*
 * Runs whole self-updates with scripted processes and checks what they leave behind, then tests
 * the arming of the helper by itself. A scenario test writes its script first, starts the old
 * build, and then follows the update through lines that other processes append to a shared log.
 * Files, locks and the installed commit are examined after the log line that shows the update has
 * got that far. The arming tests skip the old application: they begin with a prepared transaction
 * and either call the helper functions directly or spawn the helper with a chosen environment and
 * descriptors.
 */
#include "core/selfupdate/helper.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/utf8.h"
#include "core/selfupdate/internal/update_scenario.h"
#include "core/selfupdate/receipts.h"

namespace brindlex::selfupdate {
namespace {

namespace fs = std::filesystem;
using internal::kNewBuild;
using internal::kOldBuild;
using internal::UpdateScenario;

// Plain files such as the journal are skipped, so an empty result means no transaction folder is
// left. A missing control folder makes the iterator throw, which fails the test instead of passing
// as empty.
std::vector<std::string> TransactionDirs(const std::string& control) {
  std::vector<std::string> dirs;
  for (const auto& e : fs::directory_iterator(control)) {
    if (e.is_directory()) dirs.push_back(e.path().string());
  }
  return dirs;
}

// Each scenario runs in fixture mode with direct starts, and as a release
// installation whose applications the helper opens through the launcher.
class UpdateScenarioTest : public ::testing::TestWithParam<bool> {};

TEST_P(UpdateScenarioTest, SuccessLeavesTheNewBuildRunningAndNothingBehind) {
  UpdateScenario s(GetParam());
  ASSERT_EQ(s.error(), "");
  // Each role gets its own list of actions. The script has to be complete before StartOld, because
  // the processes started from there on act by it.
  s.Script({{"main", {"install"}}, {"new", {"ready"}}});
  ASSERT_TRUE(s.StartOld());
  const auto ready = s.WaitForLine("new ready ");
  // A fatal check, because the optional is dereferenced on the next lines; the log is printed to
  // show how far the update came.
  ASSERT_TRUE(ready) << s.Log();
  EXPECT_EQ(UpdateScenario::Field(*ready, "restored"), "0");
  EXPECT_EQ(UpdateScenario::Field(*ready, "error"), "");
  // The new application reports ready while the helper may still be cleaning up, so the journal
  // and the transaction folder are looked at only after the helper's own last line.
  const auto done = s.WaitForLine("helper done ");
  ASSERT_TRUE(done) << s.Log();
  EXPECT_EQ(UpdateScenario::Field(*done, "error"), "") << s.Log();
  EXPECT_NE(s.Log().find("main exit "), std::string::npos);
  EXPECT_FALSE(fs::exists(s.installation().journal()));
  EXPECT_TRUE(TransactionDirs(s.installation().control()).empty());
  EXPECT_EQ(s.InstalledCommit(), kNewBuild.commit);
  EXPECT_TRUE(s.RuntimeLockHeld());
  // The helper's inherited intent lock did not reach the new application.
  EXPECT_FALSE(s.LockHeld("intent.lock"));
  // Started directly, it writes where the old application wrote; opened by
  // the launcher, its output is the null device, and the release bundle was
  // registered again.
  std::error_code ec;
  // The link names the standard output of the running process. If the process has gone, the error
  // code keeps the call from throwing and the empty path fails the comparison below.
  const std::string out =
      fs::read_symlink("/proc/" + UpdateScenario::Field(*ready, "pid") + "/fd/1", ec).string();
  EXPECT_EQ(out, GetParam() ? "/dev/null" : s.output_path());
  std::ifstream registry(s.installation().root() + "/.local/share/applications/" + std::string(kBundleIdentifier) +
                         ".desktop");
  // A registry file that does not exist reads as empty text, which is an accepted outcome for a
  // direct start.
  const std::string registered(std::istreambuf_iterator<char>(registry), {});
  // The newlines on both sides make the match a whole line. Found must equal the parameter: the
  // entry has to be there with the launcher and must be absent without it.
  EXPECT_EQ(registered.find("\nX-Brindlex-Bundle=" + s.installation().app() + "\n") != std::string::npos, GetParam())
      << registered;
}

TEST_P(UpdateScenarioTest, AFailureReceiptRollsBackToTheOldBuildWhichShowsTheNotice) {
  UpdateScenario s(GetParam());
  ASSERT_EQ(s.error(), "");
  // Three roles take part: main asks for the installation, new reports a failed start, and old is
  // the previous build brought back by the rollback.
  s.Script({{"main", {"install"}}, {"new", {"fail"}}, {"old", {"ready"}}});
  ASSERT_TRUE(s.StartOld());
  const auto ready = s.WaitForLine("old ready ");
  ASSERT_TRUE(ready) << s.Log();
  // The value 1 marks a start after the old bundle was put back; the plain relaunch in the next
  // test reports 0.
  EXPECT_EQ(UpdateScenario::Field(*ready, "restored"), "1");
  EXPECT_NE(UpdateScenario::Field(*ready, "notice").find("scripted start failure"), std::string::npos) << *ready;
  const auto done = s.WaitForLine("helper done ");
  ASSERT_TRUE(done) << s.Log();
  EXPECT_NE(UpdateScenario::Field(*done, "error").find("scripted start failure"), std::string::npos) << *done;
  // Unlike a successful update, which removes the journal, a rollback leaves it in place with its
  // final phase.
  EXPECT_NE(s.Journal().find("\"phase\":\"recovered\""), std::string::npos) << s.Journal();
  EXPECT_EQ(s.InstalledCommit(), kOldBuild.commit);
  EXPECT_TRUE(s.RuntimeLockHeld());
}

TEST_P(UpdateScenarioTest, AnOldAppThatDiesWithoutItsReceiptIsStartedAgain) {
  UpdateScenario s(GetParam());
  ASSERT_EQ(s.error(), "");
  // The two actions serve two starts of the same build: the first crashes during the installation,
  // the second is the relaunch.
  s.Script({{"main", {"install-crash", "ready"}}});
  ASSERT_TRUE(s.StartOld());
  const auto done = s.WaitForLine("helper done ");
  ASSERT_TRUE(done) << s.Log();
  EXPECT_EQ(UpdateScenario::Field(*done, "error"),
            "Desktop old app did not confirm successful resource shutdown and process exit");
  // The first start's page came up before the installation; the second is
  // the fallback relaunch.
  const auto ready = s.WaitForLine("main ready ", 2);
  ASSERT_TRUE(ready) << s.Log();
  EXPECT_EQ(UpdateScenario::Field(*ready, "restored"), "0");
  EXPECT_NE(UpdateScenario::Field(*ready, "notice").find("did not confirm successful resource shutdown"),
            std::string::npos)
      << *ready;
  EXPECT_NE(s.Journal().find("\"phase\":\"recovery_needed\""), std::string::npos) << s.Journal();
  // The helper gives up before the bundle is replaced, so the old commit is still installed
  // although the journal asks for recovery.
  EXPECT_EQ(s.InstalledCommit(), kOldBuild.commit);
}

TEST_P(UpdateScenarioTest, AFailedExitReceiptReachesTheHelperLogRedacted) {
  UpdateScenario s(GetParam());
  ASSERT_EQ(s.error(), "");
  const std::string folder = s.installation().apps();
  // The folder stands at the front so that its replacement survives the cut to 1024 bytes. The
  // filler repeats six bytes holding two two-byte characters, so a cut made by byte count alone
  // could split a character and fail the UTF-8 check.
  std::string text = "resource close failed in " + folder + "/cache ";
  while (text.size() < 5000) text += "\xC3\xA9t\xC3\xA9 ";
  s.Script({{"main", {"install-fail-exit", "ready"}}}, text);
  ASSERT_TRUE(s.StartOld());
  const auto done = s.WaitForLine("helper done ");
  ASSERT_TRUE(done) << s.Log();
  EXPECT_TRUE(UpdateScenario::Field(*done, "error")
                  .starts_with("Desktop old app did not confirm successful resource shutdown and process exit: "))
      << *done;
  ASSERT_TRUE(s.WaitForLine("main ready ", 2)) << s.Log();
  const std::vector<std::string> dirs = TransactionDirs(s.installation().control());
  // The failed update keeps its transaction folder, and exactly one must exist before the first
  // element is used to find the log.
  ASSERT_EQ(dirs.size(), 1u);
  std::ifstream log(dirs[0] + "/helper.log");
  std::string diagnostic;
  for (std::string line; std::getline(log, line);) {
    // The prefix is 24 bytes long, so the rest of the line is the diagnostic. If several lines
    // match, the last one counts.
    if (line.starts_with("parent exit diagnostic: ")) diagnostic = line.substr(24);
  }
  // Without this check a missing diagnostic would pass the size, UTF-8 and folder checks below,
  // since an empty string meets them.
  ASSERT_FALSE(diagnostic.empty());
  EXPECT_LE(diagnostic.size(), 1024u);
  EXPECT_TRUE(utf8::Valid(diagnostic));
  EXPECT_NE(diagnostic.find("[update-location]/cache"), std::string::npos) << diagnostic;
  EXPECT_EQ(diagnostic.find(folder), std::string::npos);
}

TEST_P(UpdateScenarioTest, ApplyOnQuitReplacesTheBundleAndStartsNothing) {
  UpdateScenario s(GetParam());
  ASSERT_EQ(s.error(), "");
  s.Script({{"main", {"arm-on-quit"}}});
  ASSERT_TRUE(s.StartOld());
  // No application reports ready in this scenario, so the helper's last line is the only event to
  // wait for.
  const auto done = s.WaitForLine("helper done ");
  ASSERT_TRUE(done) << s.Log();
  EXPECT_EQ(UpdateScenario::Field(*done, "error"), "") << s.Log();
  EXPECT_EQ(s.InstalledCommit(), kNewBuild.commit);
  EXPECT_FALSE(fs::exists(s.installation().journal()));
  // The helper has returned, and with no relaunch it starts nothing.
  EXPECT_EQ(s.Log().find("new "), std::string::npos) << s.Log();
  // The old application has quit and no other was started, so nobody holds the runtime lock.
  EXPECT_FALSE(s.RuntimeLockHeld());
}

INSTANTIATE_TEST_SUITE_P(StartedDirectlyAndThroughTheLauncher, UpdateScenarioTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Launcher" : "Direct";
                         });

// A prepared transaction of the test application's installation, as the
// manager leaves it before it arms the helper.
class ArmingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the verify hook is filled in, as these tests stop at arming. A fatal failure here makes
    // the framework skip the test body, so the tests can use the transaction without checking it
    // for null.
    auto [prepared, err] = Transaction::Prepare(Context::Background(), s_.installation().app(),
                                                Hooks{.verify = internal::RecordVerify, .start = {}, .stop = {},
                                                      .confirm = {}},
                                                s_.policy(), s_.installation().MakePackage(kNewBuild));
    ASSERT_FALSE(err) << err.text();
    tx_ = std::move(prepared);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, and then there is no transaction. Otherwise the
    // unarmed transaction is discarded while it is still open, and closed afterwards.
    if (tx_) {
      (void)tx_->discardUnarmed();
      (void)tx_->Close();
    }
  }
  std::string Absolute(const std::string& relative) const { return tx_->absolute(relative); }

  // Declared before the transaction and so destroyed after it, because the transaction works on
  // files of this installation.
  UpdateScenario s_;
  std::unique_ptr<Transaction> tx_;
};

TEST_F(ArmingTest, HelperLogTailIsWholeLinesOfAtMost4096Bytes) {
  const std::string config = s_.installation().root() + "/desktop.toml";
  // Builds a log of exactly the given size. The first part takes 11 bytes and the last 10, so 4096
  // bytes contain 4075 blanks. At 4097 bytes the last 4096 begin with "irst-line", a partial line
  // that has to be dropped, leaving only "last-line".
  auto body = [](size_t size) {
    const std::string head = "first-line\n", tail = "\nlast-line";
    // White space between the lines, which the summary makes one blank.
    return head + std::string(size - head.size() - tail.size(), ' ') + tail;
  };
  struct Case {
    const char* name;
    std::string log;
    std::string want;  // empty: no error
  };
  for (const Case& c : std::vector<Case>{
           {"4096 bytes are read whole", body(4096),
            "Desktop client update: helper.log: first-line last-line"},
           {"4097 bytes lose the first partial line", body(4097),
            "Desktop client update: helper.log: last-line"},
           {"white space only adds nothing", " \n\t \n", ""},
           {"the configuration path is hidden", "cannot read " + config + "\n",
            "Desktop client update: helper.log: cannot read [update-location]"},
       }) {
    const std::string name = tx_->location("case.log");
    // The cases share one file name, and the exclusive create below would fail on the file of the
    // case before.
    ASSERT_FALSE(removeIfPresent(tx_->installation().root(), name));
    Result<File> log = tx_->installation().openFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(log);
    ASSERT_EQ(::write(log->fd(), c.log.data(), c.log.size()), static_cast<ssize_t>(c.log.size()));
    ASSERT_FALSE(log->Close());
    EXPECT_EQ(helperExitSummary(*tx_, "case.log", config).text(), c.want) << c.name;
  }
}

TEST_F(ArmingTest, AHelperThatEndsBeforeItsReceiptFailsTheArmingWithItsLog) {
  // The helper is given a script that does not exist, so it ends with status 2 before it can write
  // a receipt. Its log must come back in the arming error with the path hidden.
  const std::string missing = s_.installation().root() + "/missing-script.json";
  Result<File> pipe = armHelper(Context::Background(), *tx_,
                                launch{.policy = s_.policy(), .config_path = missing, .no_relaunch = false});
  ASSERT_FALSE(pipe);
  const std::string text = pipe.error().text();
  EXPECT_TRUE(text.starts_with("Desktop update helper exited before arming\nexit status 2\n")) << text;
  EXPECT_NE(text.find("helper.log: test app cannot read its script [update-location]"), std::string::npos) << text;
  EXPECT_EQ(text.find(missing), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(Absolute(tx_->location(std::string(kHelperReadyReceipt)))));
}

TEST_F(ArmingTest, TheHelperRefusesWhatItInheritedBeforeWritingAnything) {
  // The cases below spawn the helper themselves instead of going through armHelper, so the launch
  // record and the helper's executable are put in place here.
  ASSERT_FALSE(tx_->installation().writeJSON(tx_->location(std::string(kLaunchRecord)),
                                             launch{.policy = s_.policy(), .config_path = "", .no_relaunch = false}));
  ASSERT_FALSE(copyHelper(Context::Background(), *tx_));
  s_.Script({});
  Policy other = s_.policy();
  // Only the feed differs, so a refusal in the last case can come from nothing but the policy
  // comparison.
  other.feed = "file:///elsewhere/latest.json";
  const std::string other_script = s_.installation().root() + "/other-script.json";
  {
    json::Writer w;
    w.BeginObject().Key("policy");
    WriteJson(w, other);
    w.Key("log").String(s_.log_path()).EndObject();
    std::ofstream(other_script) << w.text();
  }
  const std::string unrelated = s_.installation().root() + "/unrelated.lock";
  std::ofstream(unrelated) << "";
  // Close-on-exec keeps this descriptor out of the helper except where a case passes it on
  // purpose.
  const int unrelated_fd = ::open(unrelated.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(unrelated_fd, 0);
  const std::string journal_before = s_.Journal();

  struct Case {
    const char* name;
    std::string program;
    std::string id;
    int intent_fd;
    std::string script;
    std::string want;
  };
  const std::string helper = Absolute(tx_->helperExecutable());
  const std::string id = tx_->journal().id;
  // Each case changes a single input of an otherwise matching start: the lock descriptor, the
  // transaction id, the program's location or the script with its policy. The expected text
  // therefore shows which check refused.
  const std::vector<Case> cases = {
      {"descriptor 3 on another file", helper, id, unrelated_fd, s_.script_path(),
       "Desktop helper inherited an unrelated lock"},
      {"another transaction id", helper, std::string(48, 'e'), tx_->intent_fd(), s_.script_path(),
       "Desktop helper journal identity or phase mismatch"},
      {"run from the installed bundle", s_.installation().app() + "/Contents/MacOS/brindlex-client", id,
       tx_->intent_fd(), s_.script_path(), "Desktop helper is outside its verified transaction directory"},
      {"a launch policy of another feed", helper, id, tx_->intent_fd(), other_script,
       "Desktop helper policy differs from its trusted build and profile"},
  };
  // The log grows across the cases, so each one waits for the next occurrence of the line; waiting
  // for the first would read an earlier case's result.
  int nth = 0;
  for (const Case& c : cases) {
    std::vector<std::string> env = updateEnvironment();
    env.push_back(std::string(kHelperParentVariable) + "=" + s_.installation().apps());
    env.push_back(std::string(kHelperIdVariable) + "=" + c.id);
    Result<pid_t> pid = spawnDetached(spawnRequest{
        .program = c.program, .args = {"--config", c.script}, .env = env, .fds = {-1, -1, -1, c.intent_fd, -1, -1, -1}});
    ASSERT_TRUE(pid) << c.name;
    int status = 0;
    // The helper is reaped before the checks, so it can no longer write a receipt or touch the
    // journal.
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid) << c.name;
    const auto done = s_.WaitForLine("helper done ", ++nth);
    ASSERT_TRUE(done) << c.name;
    EXPECT_EQ(UpdateScenario::Field(*done, "error"), c.want) << c.name;
    EXPECT_FALSE(fs::exists(Absolute(tx_->location(std::string(kHelperReadyReceipt))))) << c.name;
    EXPECT_EQ(s_.Journal(), journal_before) << c.name;
  }
  ::close(unrelated_fd);
}

// A ready receipt naming another transaction, or one saying it failed, never
// arms: the wait runs out and the helper, still running, is stopped.
class UnacceptedReadyReceiptTest : public ArmingTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnacceptedReadyReceiptTest, NeverArmsAndTheHangingHelperIsStopped) {
  s_.Script({{"helper", {GetParam()}}});
  const auto began = std::chrono::steady_clock::now();
  Result<File> pipe = armHelper(Context::Background(), *tx_,
                                launch{.policy = s_.policy(), .config_path = s_.script_path(), .no_relaunch = false});
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(pipe);
  // The lower bound shows that the wait ran its course: the receipt was passed over and did not
  // end the arming early.
  EXPECT_GE(waited, std::chrono::seconds(2)) << pipe.error().text();
  EXPECT_NE(pipe.error().text().find("deadline"), std::string::npos) << pipe.error().text();

  const auto wrote = s_.WaitForLine("helper fake-ready ");
  ASSERT_TRUE(wrote);
  EXPECT_EQ(UpdateScenario::Field(*wrote, "error"), "");
  // The receipt does exist, so the deadline was caused by its content and not by a missing file.
  EXPECT_TRUE(fs::exists(Absolute(tx_->location(std::string(kHelperReadyReceipt)))));

  // The helper never exits on its own within the test; its process must be gone.
  const std::string exe = "/proc/" + UpdateScenario::Field(*wrote, "pid") + "/exe";
  bool gone = false;
  // Allows up to 100 tries of 100 milliseconds, about ten seconds, for the stopped process to
  // disappear.
  for (int i = 0; i < 100 && !gone; ++i) {
    std::error_code ec;
    // The link of an ended process cannot be read, which gives an empty path.
    gone = fs::read_symlink(exe, ec).empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << exe;
}

INSTANTIATE_TEST_SUITE_P(Receipts, UnacceptedReadyReceiptTest, ::testing::Values("ready-other-id", "ready-failed"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names may not contain hyphens, so the parameters get names of
                           // their own. The conversion to a string compares the text and not the
                           // pointers.
                           return std::string(info.param) == "ready-other-id" ? "AnotherTransaction" : "SuccessFalse";
                         });

}  // namespace
}  // namespace brindlex::selfupdate
