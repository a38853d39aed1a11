/*
 * Sends "update_" and "service_bootstrap_" operations as JSON text and compares the replies as
 * whole strings, so member order and left-out members count too. The fixtures put doubles behind
 * the router before a test sends its first command. Tests then set the answers, failures or status
 * those doubles give, and read back the requests, deadlines, diagnostics and journal entries they
 * kept. The router holds its manager or stored failure from one command to the next, so the order
 * of calls within a test, and of rows within a table, is part of what is tested.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/bridge/internal/router_doubles.h"
#include "core/bridge/internal/test_owners.h"
#include "core/bridge/service_bootstrap_router.h"
#include "core/bridge/update_router.h"
#include "core/cloudroute/origin.h"
#include "core/versioninfo/versioninfo.h"

namespace brindlex::bridge {
namespace {

using testing::Call;
using testing::FakeBootstrapManager;
using testing::FakeUpdateManager;
using testing::HostFixture;
using Clock = std::chrono::steady_clock;

// The text goes into the JSON as it stands, without escaping, so it must hold no quote, backslash
// or control character.
std::string UpdateFailed(std::string_view text) {
  return R"({"error_code":"desktop_native_failed","error_summary":"Desktop native operation: )" + std::string(text) +
         R"("})";
}
// A reply that carries both a projection and a failure is one flat object. Dropping the first
// character of UpdateFailed's text removes its opening brace, so its two members follow "result"
// and its closing brace ends the whole.
std::string UpdateResultAndFailure(std::string_view result, std::string_view text) {
  return R"({"result":)" + std::string(result) + "," + UpdateFailed(text).substr(1);
}

// The answer when neither a manager nor an unavailable failure is stored.
constexpr const char* kOutsidePackagedApp = "Desktop self-update is unavailable outside its packaged app";
const selfupdate::Build kRunning{"v1.4.0", "abcdef012", "2026-03-01 10:00:00"};
// The same three values as kRunning, in the order the router writes them; change both together.
constexpr const char* kRunningJson = R"({"tag":"v1.4.0","commit":"abcdef012","build_time":"2026-03-01 10:00:00"})";

// What Open was asked to open.
struct OpenRequest {
  // The three service doubles share this record. For the helper, this field holds the parent and
  // config_path holds the id.
  std::string app_path;
  std::string config_path;
  // Filled by the open double alone; the other two leave it empty.
  selfupdate::Build build;
  selfupdate::Policy policy;
};

// A host fixture whose update services are doubles: Open answers open_answer_,
// the command-line update answers apply_answer_, and every call is kept.
class UpdateRoutingTest : public HostFixture {
 protected:
  // The doubles capture this fixture and read the answer members when they are called, so a test
  // can change an answer after SetUp and the next command sees it.
  void SetUp() override {
    HostFixture::SetUp();
    manager_->status.phase = "idle";
    manager_->status.current = kRunning;
    open_answer_ = {manager_, Error()};
    SetUpdateServicesForTesting(UpdateServices{
        .open =
            [this](std::string_view app_path, std::string_view config_path, const selfupdate::Build& build,
                   const selfupdate::Policy& policy) {
              // The paths arrive as views, so they are copied into strings that can outlive the
              // call.
              opened_.push_back({std::string(app_path), std::string(config_path), build, policy});
              return open_answer_;
            },
        .apply_if_idle =
            [this](const Context& ctx, std::string_view app_path, const selfupdate::Build& /*build*/,
                   const selfupdate::Policy& policy) {
              apply_deadline_ = ctx.Deadline();
              opened_.push_back({std::string(app_path), "", {}, policy});
              return apply_answer_;
            },
        .run_helper =
            [this](const Context& ctx, std::string_view parent, std::string_view id, const selfupdate::Policy& policy) {
              // An empty optional here means the context had no deadline.
              helper_deadline_ = ctx.Deadline();
              opened_.push_back({std::string(parent), std::string(id), {}, policy});
              return helper_failure_;
            },
        .record_diagnostic = [this](const NativeDiagnostic& diagnostic) { diagnostics_.push_back(diagnostic); },
    });
  }

  // "update_initialize" with a manager in place.
  void OpenManager() {
    // The assertion returns from this helper alone; the calling test goes on even when opening
    // failed. "has_feed" is true because the policy names a feed, and the router keeps manager_
    // for the commands that follow.
    ASSERT_EQ(Call(R"({"operation":"update_initialize","update":{"policy":{"feed":"https://feed.test/m.json"}}})").text,
              R"({"result":{"available":true,"has_feed":true}})");
  }

  // Shared with the router through open_answer_, so a change to its status, notice or failures
  // shows in the next reply without opening again.
  std::shared_ptr<FakeUpdateManager> manager_ = std::make_shared<FakeUpdateManager>();
  std::pair<std::shared_ptr<selfupdate::Manager>, Error> open_answer_;
  std::pair<selfupdate::ApplyIfIdleResult, Error> apply_answer_;
  // Empty by default, which the helper double returns as success.
  Error helper_failure_;
  std::vector<OpenRequest> opened_;
  std::vector<NativeDiagnostic> diagnostics_;
  std::optional<Clock::time_point> apply_deadline_;
  // It starts with a value so that finding it empty proves both that the helper ran and that it
  // had no deadline.
  std::optional<Clock::time_point> helper_deadline_ = Clock::now();  // overwritten by the helper
};

struct UpdateCase {
  const char* name;
  std::string command;
  std::string want;  // the whole reply
};

// The rows run in order against the same router state, so an earlier row can prepare a later one.
// A mismatch is reported with its row's name and the remaining rows still run.
void RunUpdateTable(const std::vector<UpdateCase>& cases) {
  for (const UpdateCase& c : cases) EXPECT_EQ(Call(c.command).text, c.want) << c.name;
}

// With nothing initialised, status still answers, from the stamped build at revision 0. An absent
// "update" member fails as undecodable input before the manager is looked for, while null and an
// empty object both get as far as the missing manager. An unknown action gets that same failure,
// so the manager is looked for before the action is judged.
TEST_F(UpdateRoutingTest, WithoutAManager) {
  const versioninfo::Info info = versioninfo::Stamped().Normalized();
  RunUpdateTable({
      {"status before initialising answers the core's own build",
       R"({"operation":"update_status","update":{}})",
       R"({"result":{"phase":"idle","current":{"tag":")" + info.tag + R"(","commit":")" + info.commit +
           R"(","build_time":")" + info.build_time + R"("},"revision":0}})"},
      {"absent update member", R"({"operation":"update_cancel"})", UpdateFailed("unexpected end of JSON input")},
      {"empty update member", R"({"operation":"update_cancel","update":{}})", UpdateFailed(kOutsidePackagedApp)},
      {"null update member", R"({"operation":"update_check","update":null})", UpdateFailed(kOutsidePackagedApp)},
      {"unknown action", R"({"operation":"update_nonsense","update":{}})", UpdateFailed(kOutsidePackagedApp)},
  });
  EXPECT_TRUE(opened_.empty());
}

// An open failure that includes ErrUnavailable is an answer, not an error: initialise replies with
// a result whose "available" is false, and the router stores the failure. Later actions repeat the
// stored text, and the stored failure counts as an owner, so a second initialise is refused.
TEST_F(UpdateRoutingTest, UnavailableManager) {
  open_answer_ = {nullptr, Join({selfupdate::ErrUnavailable(), NewError("Desktop self-update requires its App bundle")})};
  // The two joined errors come out on one line, separated by a space.
  const std::string unavailable =
      "Desktop self-update is unavailable for this installation Desktop self-update requires its App bundle";
  RunUpdateTable({
      {"initialise answers unavailable", R"({"operation":"update_initialize","update":{"app_path":"/opt/brindlex"}})",
       R"({"result":{"available":false,"error_summary":"Desktop native operation: )" + unavailable + R"("}})"},
      {"an action answers the stored failure", R"({"operation":"update_check","update":{}})", UpdateFailed(unavailable)},
      {"so does an unknown action", R"({"operation":"update_nonsense","update":{}})", UpdateFailed(unavailable)},
      {"a second initialise", R"({"operation":"update_initialize","update":{}})",
       UpdateFailed("Desktop update owner already initialized")},
  });
  // One request after two initialise commands shows that the second was refused before reaching
  // the open service. The assertion also guards the index below.
  ASSERT_EQ(opened_.size(), 1u);
  // Before the host runs there is no configuration to take an origin from.
  EXPECT_EQ(opened_[0].policy.cloud_base_url, cloudroute::ChinaProdOrigin());
}

// A failure without ErrUnavailable leaves the router as it was. The check therefore reports a
// missing manager rather than the store's error, and a later initialise may try again and succeed.
TEST_F(UpdateRoutingTest, OtherOpenFailuresStoreNothing) {
  open_answer_ = {nullptr, NewError("open Desktop update store: permission denied")};
  EXPECT_EQ(Call(R"({"operation":"update_initialize","update":{}})").text,
            UpdateFailed("open Desktop update store: permission denied"));
  EXPECT_EQ(Call(R"({"operation":"update_check","update":{}})").text, UpdateFailed(kOutsidePackagedApp));
  open_answer_ = {manager_, Error()};
  EXPECT_EQ(Call(R"({"operation":"update_initialize","update":{}})").text,
            R"({"result":{"available":true,"has_feed":false}})");
}

// The build is fixed at v1.5.0, above kRunning's v1.4.0; the arguments are the fields whose
// projection varies.
selfupdate::Package MakePackage(std::string reminder, std::string min_version, std::string notes) {
  selfupdate::Package package;
  package.build = {"v1.5.0", "0123456789", "2026-04-01 09:00:00"};
  package.reminder_level = std::move(reminder);
  package.min_supported_version = std::move(min_version);
  package.release_notes = std::move(notes);
  return package;
}

TEST_F(UpdateRoutingTest, Projection) {
  OpenManager();
  // Left open on purpose: each expected reply adds its remaining members and the two closing
  // braces.
  const std::string head = R"({"result":{"phase":"available","current":)" + std::string(kRunningJson);
  const std::string available = R"(,"available":{"tag":"v1.5.0","commit":"0123456789","build_time":"2026-04-01 09:00:00"})";
  struct ProjectionCase {
    const char* name;
    std::optional<selfupdate::Package> package;
    std::string error_summary;
    std::string want;
  };
  // The notes " Faster sync.\r\nFewer bugs.\a " lose their outer blanks, and each control
  // character inside becomes one space, hence two between the sentences. Minimum 1.10.0 is above
  // v1.4.0 because parts compare as numbers, 10 over 4, with or without the "v"; as text it would
  // sort below. Of 150 a's and 150 b's, 280 characters keep 130 b's. In the last row 279 a's and
  // two two-byte characters make 281 characters; one of the two is kept whole, where a cut at 280
  // bytes would split it.
  const std::vector<ProjectionCase> cases = {
      {"without a package", std::nullopt, "", head + R"(,"revision":7}})"},
      {"with an error summary", std::nullopt, "Desktop client update: feed unreachable",
       head + R"(,"revision":7,"error_summary":"Desktop client update: feed unreachable"}})"},
      {"with a package", MakePackage(" Important ", "v1.0.0", "  Faster sync.\r\nFewer bugs.\a "), "",
       head + R"(,"revision":7)" + available +
           R"(,"reminder_level":"important","min_supported_version":"v1.0.0","release_notes":"Faster sync.  Fewer bugs."}})"},
      {"a running build below the minimum makes it required", MakePackage("normal", "1.10.0", ""), "",
       head + R"(,"revision":7)" + available + R"(,"reminder_level":"required","min_supported_version":"1.10.0"}})"},
      {"notes of control characters only are left out", MakePackage("", "", "\x01\x02"), "",
       head + R"(,"revision":7)" + available + R"(,"reminder_level":"normal"}})"},
      {"release notes cut at 280 characters", MakePackage("required", "", std::string(150, 'a') + std::string(150, 'b')), "",
       head + R"(,"revision":7)" + available + R"(,"reminder_level":"required","release_notes":")" +
           std::string(150, 'a') + std::string(130, 'b') + R"("}})"},
      {"the cut counts characters, not bytes", MakePackage("", "", std::string(279, 'a') + "\xc3\xa9\xc3\xa9"), "",
       head + R"(,"revision":7)" + available + R"(,"reminder_level":"normal","release_notes":")" +
           std::string(279, 'a') + "\xc3\xa9" + R"("}})"},
  };
  for (const ProjectionCase& c : cases) {
    // The whole status is replaced for each row, so no package or error summary carries over from
    // the row before.
    manager_->status = selfupdate::Status{.revision = 7, .phase = "available", .current = kRunning,
                                          .available = c.package, .error_summary = c.error_summary};
    EXPECT_EQ(Call(R"({"operation":"update_status","update":{}})").text, c.want) << c.name;
  }
  // The package's own identity and location never reach the page, only what
  // the projection names.
  manager_->status.available = MakePackage("", "", "");
  // The status is still the last row's apart from its package, so head and revision 7 hold. These
  // three actions answer with the same projection as a status request.
  for (const char* action : {"update_check", "update_install", "update_preload"}) {
    EXPECT_EQ(Call(R"({"operation":")" + std::string(action) + R"(","update":{}})").text,
              head + R"(,"revision":7)" + available + R"(,"reminder_level":"normal"}})")
        << action;
  }
}

// Whether the deadline is budget after a moment between before and after.
void ExpectDeadline(const char* name, std::optional<Clock::time_point> deadline, Clock::time_point before,
                    Clock::time_point after, Clock::duration budget) {
  // The router sets its deadline at some moment between before and after, so the deadline must lie
  // between before plus budget and after plus budget. Both bounds move with the actual run, so a
  // slow machine needs no tolerance. The assertion stops here first, because reading an empty
  // optional would be undefined.
  ASSERT_TRUE(deadline.has_value()) << name;
  EXPECT_GE(*deadline, before + budget) << name;
  EXPECT_LE(*deadline, after + budget) << name;
}

// The first four budgets are observed in the manager's methods. Apply-if-idle and the helper go to
// services instead, so the fixture's own doubles record theirs.
TEST_F(UpdateRoutingTest, DeadlinesPassedThrough) {
  OpenManager();
  struct DeadlineCase {
    const char* operation;
    const char* method;
    Clock::duration budget;
  };
  for (const DeadlineCase& c : std::vector<DeadlineCase>{
           {"update_check", "Check", std::chrono::seconds(60)},
           {"update_install", "Install", std::chrono::seconds(60)},
           {"update_preload", "Preload", std::chrono::seconds(60)},
           {"update_arm_on_quit", "ArmApplyOnQuit", std::chrono::milliseconds(1500)},
       }) {
    // Taken before the command is sent; the upper bound is read after the reply is back. Swapping
    // either would break the range.
    const Clock::time_point before = Clock::now();
    Call(R"({"operation":")" + std::string(c.operation) + R"(","update":{}})");
    ExpectDeadline(c.operation, manager_->deadlines[c.method], before, Clock::now(), c.budget);
  }

  const Clock::time_point before = Clock::now();
  Call(R"({"operation":"update_apply_if_idle","update":{"config_path":")" + config_path_ + R"("}})");
  ExpectDeadline("update_apply_if_idle", apply_deadline_, before, Clock::now(), std::chrono::seconds(120));

  Call(R"({"operation":"update_helper","update":{"config_path":")" + config_path_ + R"("}})");
  EXPECT_FALSE(helper_deadline_.has_value()) << "the helper runs without a deadline";
}

// A failed check answers with the current projection and the failure together, so the caller still
// learns the phase and the running build.
TEST_F(UpdateRoutingTest, FailedCheckKeepsItsProjectionAndRecordsADiagnostic) {
  OpenManager();
  // The wrapping text comes first and the timeout's own text follows, as "fetch Desktop update
  // feed: deadline exceeded".
  manager_->failures["Check"] = Wrap("fetch Desktop update feed", ErrTimeout());
  EXPECT_EQ(Call(R"({"operation":"update_check","update":{}})").text,
            UpdateResultAndFailure(R"({"phase":"idle","current":)" + std::string(kRunningJson) + R"(,"revision":0})",
                             "fetch Desktop update feed: deadline exceeded"));
  ASSERT_EQ(diagnostics_.size(), 1u);
  // This reference points into the vector, so it must not be read once another diagnostic may have
  // been added.
  const NativeDiagnostic& d = diagnostics_[0];
  EXPECT_EQ(d.level, "warn");
  EXPECT_EQ(d.event, "desktop.update.check");
  EXPECT_EQ(d.operation, "background_update_check");
  EXPECT_EQ(d.error_code, "desktop_update_check_failed");
  EXPECT_EQ(d.reason, "update_check_failed");
  // The message carries the same prefix as the reply's error summary.
  EXPECT_EQ(d.message, "Desktop native operation: fetch Desktop update feed: deadline exceeded");

  // Losing to another process's update is expected, and so is every failure
  // of the other actions.
  manager_->failures["Check"] = NewError("Desktop update is busy: another Desktop update owns this installation");
  manager_->failures["Install"] = NewError("Desktop update must be checked before installation");
  Call(R"({"operation":"update_check","update":{}})");
  Call(R"({"operation":"update_install","update":{}})");
  // Both commands failed, so a count still at one shows that neither added a record.
  EXPECT_EQ(diagnostics_.size(), 1u);
}

// Actions without a projection answer an empty object on success, and shutdown passes its
// manager's failure through. With a manager in place, an unknown action gets its own text instead
// of the missing-manager one.
TEST_F(UpdateRoutingTest, OtherActions) {
  OpenManager();
  manager_->notice = {"Desktop client update: relaunch failed", true};
  manager_->failures["Shutdown"] = NewError("close Desktop update store: busy");
  RunUpdateTable({
      {"ready answers the recovery notice",
       R"({"operation":"update_ready","update":{"build":{"tag":"v1.4.0","commit":"abcdef012","build_time":"t"}}})",
       R"({"result":{"recovery_error_summary":"Desktop client update: relaunch failed","recovery_restored":true}})"},
      {"the notice is taken once", R"({"operation":"update_ready","update":{}})",
       R"({"result":{"recovery_error_summary":"","recovery_restored":false}})"},
      {"cancel", R"({"operation":"update_cancel","update":{}})", "{}"},
      {"shutdown", R"({"operation":"update_shutdown","update":{}})", UpdateFailed("close Desktop update store: busy")},
      {"arm on quit", R"({"operation":"update_arm_on_quit","update":{}})", "{}"},
      {"exit receipt", R"({"operation":"update_exit_receipt","update":{"success":true,"error_summary":"s"}})", "{}"},
      {"startup failed", R"({"operation":"update_startup_failed","update":{"error_summary":"no window"}})", "{}"},
      {"unknown action with a manager", R"({"operation":"update_nonsense","update":{}})",
       UpdateFailed("unsupported Desktop self-update action")},
  });
  // Each ready command calls Ready and then takes the notice; the second finds it already empty. A
  // command without a build reaches Ready with three empty fields, written "Ready ||". The unknown
  // action leaves no entry, so it is refused before any journaled manager call.
  EXPECT_EQ(manager_->journal.Calls(),
            (std::vector<std::string>{"Ready v1.4.0|abcdef012|t", "TakeRecoveryNotice", "Ready ||", "TakeRecoveryNotice",
                                      "CancelWork", "Shutdown", "ArmApplyOnQuit", "ExitReceipt success|s",
                                      "StartupFailed no window"}));
}

// Taking the notice clears it, so it must follow a successful Ready. If it were taken first, a
// failed start would lose the recovery message.
TEST_F(UpdateRoutingTest, FailedReadyLeavesTheNotice) {
  OpenManager();
  manager_->notice = {"n", false};
  manager_->failures["Ready"] = NewError("Desktop update startup arrived after shutdown");
  EXPECT_EQ(Call(R"({"operation":"update_ready","update":{}})").text,
            UpdateFailed("Desktop update startup arrived after shutdown"));
  EXPECT_EQ(manager_->journal.Calls(), (std::vector<std::string>{"Ready ||"}));
}

// The refused first command stores nothing, which is why the second can still open the manager.
// Naming a configuration is what makes the host's initialisation necessary here; without a path,
// initialise goes through before the host runs.
TEST_F(UpdateRoutingTest, InitializeCompletesThePolicyFromTheHostConfiguration) {
  EXPECT_EQ(Call(R"({"operation":"update_initialize","update":{"config_path":"elsewhere.toml"}})").text,
            UpdateFailed("Desktop configuration must initialize before its updater"));
  // The override differs from the feed in the command below, so the test can tell which of the two
  // wins.
  WriteConfig(
      "[cloud]\nbase_url = \"https://cloud.example.test\"\n"
      "[update]\nearly_access = true\nfeed_override = \"https://feed.example.test/override.json\"\n");
  ASSERT_FALSE(Initialize().Has("error_code"));
  EXPECT_EQ(Call(R"({"operation":"update_initialize","update":{"app_path":"/opt/b/Brindlex Desktop.app",)"
                 R"("config_path":"elsewhere.toml","policy":{"feed":"https://feed.test/m.json","team":"ZQ3RW8XM5P"}}})")
                .text,
            R"({"result":{"available":true,"has_feed":true}})");
  ASSERT_EQ(opened_.size(), 1u);
  // The cloud address, bucket directory and early access come from the host, and its feed override
  // replaces the command's feed. The team comes from the command unchanged.
  const OpenRequest& open = opened_[0];
  EXPECT_EQ(open.app_path, "/opt/b/Brindlex Desktop.app");
  EXPECT_EQ(open.config_path, config_path_) << "the host's configuration, not the one named";
  const versioninfo::Info info = versioninfo::Stamped().Normalized();
  EXPECT_EQ(open.build, (selfupdate::Build{info.tag, info.commit, info.build_time}));
  EXPECT_EQ(open.policy.feed, "https://feed.example.test/override.json");
  EXPECT_EQ(open.policy.cloud_base_url, "https://cloud.example.test");
  EXPECT_EQ(open.policy.bucket_dir, home_);
  EXPECT_TRUE(open.policy.early_access);
  EXPECT_EQ(open.policy.team, "ZQ3RW8XM5P");
}

// The parameter is an unsigned char because toupper is undefined for negative values, which a
// plain char can hold.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The path comparison ignores letter case, so the upper-case bundle path still contains the
// configuration. The conflict is handled like an unavailable installation: initialise answers with
// a result and the failure is stored for later actions.
TEST_F(UpdateRoutingTest, InitializeRefusesAConfigurationInsideTheBundle) {
  ASSERT_FALSE(Initialize().Has("error_code"));
  const std::string conflict =
      "Desktop self-update is unavailable for this installation Desktop update recovery area conflicts with "
      "selected configuration or logs";
  // The configuration lies in the directory named as the bundle, which is
  // written in other letter case.
  EXPECT_EQ(Call(R"({"operation":"update_initialize","update":{"app_path":")" + Upper(home_) + R"("}})").text,
            R"({"result":{"available":false,"error_summary":"Desktop native operation: )" + conflict + R"("}})");
  // The conflict is found before the open service is called.
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(Call(R"({"operation":"update_check","update":{}})").text, UpdateFailed(conflict));
}

// These commands work without an earlier "update_initialize", since the service gets the bundle
// path and a policy instead of using the stored manager.
TEST_F(UpdateRoutingTest, ApplyIfIdle) {
  apply_answer_ = {selfupdate::ApplyIfIdleResult{.status = "updated", .current = kRunning, .target = kRunning},
                   Error()};
  EXPECT_EQ(Call(R"({"operation":"update_apply_if_idle","update":{"app_path":"/opt/b/Brindlex Desktop.app",)"
                 R"("config_path":")" + config_path_ + R"("}})")
                .text,
            R"({"result":{"status":"updated","current":)" + std::string(kRunningJson) + R"(,"target":)" +
                kRunningJson + "}}");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].policy.bucket_dir, home_);

  // Even an empty result is projected next to the failure. Its status and current build appear
  // with empty strings, while the unset target is left out.
  apply_answer_ = {selfupdate::ApplyIfIdleResult{}, NewError("Desktop update feed is unreachable")};
  EXPECT_EQ(Call(R"({"operation":"update_apply_if_idle","update":{"config_path":")" + config_path_ + R"("}})").text,
            UpdateResultAndFailure(R"({"status":"","current":{"tag":"","commit":"","build_time":""}})",
                             "Desktop update feed is unreachable"));

  // A configuration inside the control directory beside the bundle.
  const std::string control = home_ + "/.brindlex-desktop-update";
  std::filesystem::create_directory(control);
  // The temporary stream closes at the end of the statement, so the empty file exists before the
  // command runs.
  std::ofstream(control + "/desktop.toml") << "";
  // The bundle named here lies in home_, so the control directory is its sibling. Unlike
  // initialise, this command answers the conflict as a plain failure without a result.
  EXPECT_EQ(Call(R"({"operation":"update_apply_if_idle","update":{"app_path":")" + home_ +
                 R"(/Brindlex Desktop.app","config_path":")" + control + R"(/desktop.toml"}})")
                .text,
            UpdateFailed("Desktop self-update is unavailable for this installation Desktop update recovery area "
                   "conflicts with selected configuration or logs"));
  // Still the two earlier requests, so the conflict was found before the service was called.
  EXPECT_EQ(opened_.size(), 2u);
}

// A host fixture whose service-bootstrap managers are doubles, kept in the
// order they were made.
class ServiceBootstrapRoutingTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    SetServiceBootstrapFactoryForTesting(
        [this](const servicebootstrap::Policy& policy) -> Result<std::shared_ptr<servicebootstrap::Manager>> {
          // The failure is returned before a double is made, so made_ holds just the managers the
          // factory handed out.
          if (factory_failure_) return Fail(factory_failure_);
          auto manager = std::make_shared<FakeBootstrapManager>(policy);
          // The fixture keeps its own share, so a test can read a manager's journal after the
          // router has replaced it.
          made_.push_back(manager);
          return manager;
        });
  }

  std::vector<std::shared_ptr<FakeBootstrapManager>> made_;
  Error factory_failure_;
};

// The replacement must exist before the earlier manager is cancelled; a failed initialise would
// otherwise stop the manager that stays in use. Unlike an update action, this initialise also
// accepts a command without its own member.
TEST_F(ServiceBootstrapRoutingTest, InitializeCancelsTheEarlierManager) {
  ASSERT_EQ(Call(R"({"operation":"service_bootstrap_initialize"})").text,
            R"({"result":{"phase":"idle","progress":0,"revision":0}})");
  ASSERT_EQ(made_.size(), 1u);
  EXPECT_TRUE(made_[0]->journal.Calls().empty());

  factory_failure_ = NewError("resolve user home directory: $HOME is not defined");
  EXPECT_EQ(Call(R"({"operation":"service_bootstrap_initialize"})").text,
            UpdateFailed("resolve user home directory: $HOME is not defined"));
  EXPECT_TRUE(made_[0]->journal.Calls().empty()) << "a manager that stays current is not cancelled";

  // Clearing the failure lets the factory succeed again, and this time the earlier manager is
  // cancelled.
  factory_failure_ = Error();
  Call(R"({"operation":"service_bootstrap_initialize"})");
  ASSERT_EQ(made_.size(), 2u);
  EXPECT_EQ(made_[0]->journal.Calls(), (std::vector<std::string>{"Cancel"}));

  // Cancel and shutdown reach the new manager.
  Call(R"({"operation":"service_bootstrap_cancel"})");
  ASSERT_FALSE(Initialize().Has("error_code"));
  Call(R"({"operation":"shutdown"})");
  EXPECT_EQ(made_[0]->journal.Calls(), (std::vector<std::string>{"Cancel"}));
  // One entry comes from the cancel command and one from the host's shutdown. The replaced manager
  // above keeps its single entry, so neither reached it.
  EXPECT_EQ(made_[1]->journal.Calls(), (std::vector<std::string>{"Cancel", "Cancel"}));
}

// The host supplies the cloud address and the state directory, and the command supplies the feed.
TEST_F(ServiceBootstrapRoutingTest, OperationsReachTheManager) {
  WriteConfig("[cloud]\nbase_url = \"https://cloud.example.test\"\n");
  ASSERT_FALSE(Initialize().Has("error_code"));
  ASSERT_EQ(Call(R"({"operation":"service_bootstrap_initialize","service_bootstrap":{"policy":{"feed":"f"}}})").text,
            R"({"result":{"phase":"idle","progress":0,"revision":0}})");
  ASSERT_EQ(made_.size(), 1u);
  // The reference stays valid because made_ shares ownership of the double.
  FakeBootstrapManager& manager = *made_[0];
  EXPECT_EQ(manager.policy.cloud_base_url, "https://cloud.example.test");
  EXPECT_EQ(manager.policy.state_dir, home_);
  EXPECT_EQ(manager.policy.feed, "f");

  // The empty error summary is left out of the expected reply, while progress and revision appear
  // as numbers.
  manager.status = servicebootstrap::Status{.phase = "installed", .progress = 100, .version = "2.0.1",
                                            .install_path = "/Applications/Brindlex Service.app", .error_summary = "",
                                            .revision = 4};
  const std::string installed =
      R"({"result":{"phase":"installed","progress":100,"version":"2.0.1","install_path":"/Applications/Brindlex Service.app","revision":4}})";
  // Start, status and dismiss answer with the manager's status; cancel answers an empty object.
  // Both an absent and a null "service_bootstrap" member are accepted, and a start without one is
  // not a retry.
  RunUpdateTable({
      {"start with retry", R"({"operation":"service_bootstrap_start","service_bootstrap":{"retry":true}})", installed},
      {"start", R"({"operation":"service_bootstrap_start"})", installed},
      {"status", R"({"operation":"service_bootstrap_status"})", installed},
      {"dismiss", R"({"operation":"service_bootstrap_dismiss","service_bootstrap":null})", installed},
      {"cancel", R"({"operation":"service_bootstrap_cancel"})", "{}"},
  });
  // Four entries for five commands: the status request leaves none in the journal.
  EXPECT_EQ(manager.journal.Calls(), (std::vector<std::string>{"Start retry", "Start", "Dismiss", "Cancel"}));
}

}  // namespace
}  // namespace brindlex::bridge
