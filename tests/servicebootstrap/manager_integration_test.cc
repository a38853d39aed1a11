// Whole service-bootstrap runs through DesktopCall, with the manager's folders
// inside a temporary directory. The service packages are signed at test time
// and checked by the real codesign and spctl stand-ins; the installed service
// is started through the real open stand-in.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "core/bridge/service_bootstrap_router.h"
#include "core/servicebootstrap/manager.h"
#include "tests/servicebootstrap/fixture.h"
#include "tests/support/desktop_call.h"

namespace brindlex::servicebootstrap {
namespace {

using test_support::Call;
using test_support::Reply;
using testing::Answer;
using testing::TempDir;

struct Seen {
  std::string phase;
  int64_t progress;
  uint64_t revision;
};

// Calls go through the process-wide bridge as JSON, and the factory set here builds the manager
// behind them with the test's tools and a callback that records published statuses. Initialize
// must come before any other operation, because it is what hands over the policy with the
// temporary folders.
class ManagerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::BootstrapServer::Start();
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(signer_.error(), "");
    signer_.MakeLeaf("leaf", testing::kTeam);
    tools_.codesign = CODESIGN_STANDIN;
    tools_.spctl = SPCTL_STANDIN;
    tools_.open = OPEN_STANDIN;
    // Only the system folder exists beforehand. StagingLeft lists it and would throw if it were
    // missing.
    std::filesystem::create_directories(dir_ / "system");
    // The factory reads tools_ when it is called, so a test that changes a tool has to call
    // Initialize again. The callback takes the lock because a run may publish from another thread
    // than the one that reads.
    bridge::SetServiceBootstrapFactoryForTesting([this](const Policy& policy) {
      return NewManagerWith([this](const Status& s) {
        std::lock_guard lock(mu_);
        published_.push_back({s.phase, s.progress, s.revision});
      }, policy, tools_);
    });
  }
  // The factory captures this fixture, so it has to be replaced before the fixture is destroyed.
  void TearDown() override { bridge::SetServiceBootstrapFactoryForTesting(NewManager); }

  Reply Initialize() {
    // The team in the policy must equal kTeam, for which the test's leaf is made; otherwise a
    // correctly signed package would be refused.
    const std::string policy = R"({"feed":")" + server_->Url("index") +
                               R"(","arch":"arm64","team":"ZQ3RW8XM5P","system_apps_dir":")" + (dir_ / "system") +
                               R"(","user_apps_dir":")" + (dir_ / "user") + R"(","state_dir":")" + (dir_ / "state") +
                               R"(","service_data_root":")" + (dir_ / "data") + R"("})";
    return Call(R"({"operation":"service_bootstrap_initialize","service_bootstrap":{"policy":)" + policy + "}}");
  }
  static Reply Operation(const std::string& name, bool retry = false) {
    return Call(R"({"operation":"service_bootstrap_)" + name + R"(","service_bootstrap":{"retry":)" +
                (retry ? "true" : "false") + "}}");
  }
  static std::string Result(const Reply& reply, std::string_view key) {
    const json::Value* result = reply.Get("result");
    // A reply without a result, such as the {} of cancel, yields a marker with the whole reply, so
    // a failed comparison shows what came back.
    return result == nullptr ? "<no result: " + reply.text + ">" : test_support::Member(*result, key);
  }
  bool StagingLeft() const {
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "system")) {
      if (e.path().filename().string().starts_with(".brindlex-service-bootstrap-")) return true;
    }
    return false;
  }
  std::vector<Seen> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }

  // The package of a service bundle signed by the test signer, after damage
  // (run on the signed bundle) when given.
  std::string SignedPackage(const std::function<void(const std::string& bundle)>& damage = {}) {
    const std::string bundle = dir_ / "signed/Brindlex Service.app";
    // A test may build several packages, and damage done to an earlier bundle must not end up in
    // the next one.
    std::filesystem::remove_all(bundle);
    EXPECT_EQ(testing::MakeSignedServiceBundle(bundle, signer_), "");
    // Runs after sealing, so whatever it changes no longer matches the signature.
    if (damage) damage(bundle);
    return testing::PackageOfBundle(dir_, bundle);
  }
  std::string WaitForLaunch() const {
    // The installed executable writes its report four levels above Contents/MacOS, which for
    // system/Brindlex Service.app is dir_ itself. Waits up to 2000 times 10 ms, about 20 seconds.
    for (int i = 0; i < 2000 && !std::filesystem::exists(dir_ / "service-launched"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return testing::ReadAll(dir_ / "service-launched");
  }

  std::unique_ptr<testing::BootstrapServer> server_;
  TempDir dir_;
  selfupdate::internal::SigningAuthority signer_;
  Tools tools_ = DefaultTools();
  std::mutex mu_;
  std::vector<Seen> published_;  // guarded by mu_
};

TEST_F(ManagerRunTest, FullRunInstallsLaunchesAndRecordsCompletion) {
  server_->ServePackage(SignedPackage());
  Reply init = Initialize();
  EXPECT_EQ(init.text, R"({"result":{"phase":"idle","progress":0,"revision":0}})");

  Reply done = Operation("start");
  const std::string target = dir_ / "system/Brindlex Service.app";
  // The revision depends on how many progress steps were published, so it is taken from the reply
  // here and compared with the last published status further down.
  EXPECT_EQ(done.text, R"({"result":{"phase":"installed","progress":100,"version":"2.1.0","install_path":")" +
                           target + R"(","revision":)" + Result(done, "revision") + "}}");

  const std::vector<Seen> seen = Published();
  // The least a run can publish is downloading at 0, downloading at 100, installing and installed.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front().phase, "downloading");
  EXPECT_EQ(seen.front().progress, 0);
  EXPECT_EQ(seen.front().revision, 2u) << "\"checking\" was revision 1";
  // Revisions rise by exactly one, so no status was lost or published out of order. Download
  // progress must rise strictly, which means the same percentage is never published twice.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].revision, seen[i - 1].revision + 1);
    if (seen[i].phase == "downloading") {
      EXPECT_GT(seen[i].progress, seen[i - 1].progress);
    }
  }
  EXPECT_EQ(seen[seen.size() - 3].phase, "downloading");
  EXPECT_EQ(seen[seen.size() - 3].progress, 100);
  EXPECT_EQ(seen[seen.size() - 2].phase, "installing");
  EXPECT_EQ(seen.back().phase, "installed");
  EXPECT_EQ(Result(done, "revision"), std::to_string(seen.back().revision));

  EXPECT_TRUE(std::filesystem::exists(target + "/Contents/MacOS/brindlex-desktop-hostd"));
  EXPECT_FALSE(StagingLeft());
  EXPECT_NE(testing::ReadAll(dir_ / "state/desktop-service-bootstrap.json").find(R"("completed":true)"),
            std::string::npos);
  // The launcher started the installed service's executable.
  EXPECT_EQ(WaitForLaunch(), "args=\n");

  // Even with retry set, a start finds the service in place and reports it.
  Reply again = Operation("start", true);
  EXPECT_EQ(Result(again, "phase"), "already_installed") << "retry never installs over a service";
  EXPECT_EQ(Result(again, "install_path"), target);
}

TEST_F(ManagerRunTest, DismissDuringTheDownloadSkipsAtOnce) {
  const std::string package(100000, 'z');
  // The index promises 100000 bytes and the server sends 50000 and then holds the connection, so
  // progress stands still at 50. The digest is filler, since the body never gets complete enough
  // to be checked.
  server_->http().WriteFile("part.bin", package.substr(0, 50000));
  server_->http().Script("pkg", R"([{"file":"part.bin","hold":true}])");
  server_->http().Script("index", "[" + testing::JsonBody(server_->IndexJson("2.1.0", std::string(64, 'a'), 100000)) + "]");
  Initialize();
  Reply finished;
  // A start answers only when its run has ended, so it needs a thread of its own while this one
  // polls the status.
  std::thread runner([&] { finished = Operation("start"); });
  bool downloading = false;
  for (int i = 0; i < 1000 && !downloading; ++i) {
    downloading = Result(Operation("status"), "phase") == "downloading" && Result(Operation("status"), "progress") == "50";
    if (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(downloading);
  Reply dismissed = Operation("dismiss");
  EXPECT_EQ(Result(dismissed, "phase"), "skipped");
  // finished is written by the runner, so it may be read only after the join.
  runner.join();
  EXPECT_EQ(Result(finished, "phase"), "skipped") << finished.text;
  EXPECT_FALSE(StagingLeft());
  const std::string state = testing::ReadAll(dir_ / "state/desktop-service-bootstrap.json");
  EXPECT_NE(state.find(R"("dismissed":true)"), std::string::npos) << state;

  // Without retry the saved dismissal is enough to skip.
  EXPECT_EQ(Result(Operation("start"), "phase"), "skipped");
  // The 404 gives the retried run a quick end that differs from skipped: a failed phase proves
  // that the index was asked again.
  server_->http().Script("index", "[" + Answer(404) + "]");
  EXPECT_EQ(Result(Operation("start", true), "phase"), "failed") << "retry passes over the dismissal";
}

TEST_F(ManagerRunTest, CancelLeavesTheStatusAsItWas) {
  const std::string package(100000, 'z');
  // 30000 of 100000 bytes hold the progress at 30.
  server_->http().WriteFile("part.bin", package.substr(0, 30000));
  server_->http().Script("pkg", R"([{"file":"part.bin","hold":true}])");
  server_->http().Script("index", "[" + testing::JsonBody(server_->IndexJson("2.1.0", std::string(64, 'a'), 100000)) + "]");
  Initialize();
  Reply finished;
  std::thread runner([&] { finished = Operation("start"); });
  bool downloading = false;
  for (int i = 0; i < 1000 && !downloading; ++i) {
    downloading = Result(Operation("status"), "progress") == "30";
    if (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(downloading);
  // While a run is active, another start answers at once with that run's status instead of waiting
  // or beginning a second one.
  Reply during = Operation("start");
  EXPECT_EQ(Result(during, "phase"), "downloading") << "a second start leaves the run alone";
  EXPECT_EQ(Operation("cancel").text, "{}");
  runner.join();
  // Unlike dismiss, cancel moves to no new phase: the interrupted start reports the last status it
  // had reached, and only the staging folder goes away.
  EXPECT_EQ(Result(finished, "phase"), "downloading");
  EXPECT_EQ(Result(finished, "progress"), "30");
  EXPECT_FALSE(StagingLeft());
}

TEST_F(ManagerRunTest, Failures) {
  // Every index location answers 404.
  server_->http().Script("index", "[" + Answer(404) + "]");
  // One manager serves the first three failures below, which shows that a failed run can be
  // started again without retry.
  Initialize();
  Reply failed = Operation("start");
  EXPECT_EQ(Result(failed, "phase"), "failed");
  // The version comes from the index, which was never received.
  EXPECT_EQ(Result(failed, "version"), "");
  EXPECT_EQ(Result(failed, "error_summary"), "install Brindlex Service failed: Service index HTTP 404");

  // A bundle changed after it was signed never lands.
  server_->ServePackage(SignedPackage([](const std::string& bundle) {
    // The helper is changed, not the main executable, so the signature has to cover the whole
    // bundle for this to be noticed.
    testing::WriteScript(bundle + "/Contents/MacOS/brindlex-desktop-hostd", "exit 1");
  }));
  Reply tampered = Operation("start");
  EXPECT_EQ(Result(tampered, "phase"), "failed");
  EXPECT_TRUE(Result(tampered, "error_summary")
                  .starts_with("install Brindlex Service failed: verify Service bundle with codesign: exit status 1: "))
      << tampered.text;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "system/Brindlex Service.app"));
  EXPECT_FALSE(StagingLeft());

  // A signer of another team is refused by the requirement.
  signer_.MakeLeaf("leaf", "AB12CD34EF");
  server_->ServePackage(SignedPackage());
  Reply foreign = Operation("start");
  EXPECT_EQ(Result(foreign, "phase"), "failed");
  EXPECT_NE(Result(foreign, "error_summary").find("verify Service bundle with codesign"), std::string::npos)
      << foreign.text;
  signer_.MakeLeaf("leaf", testing::kTeam);

  // The bundle lands but does not launch.
  server_->ServePackage(SignedPackage());
  testing::WriteScript(dir_ / "open", "echo cannot open; exit 1");
  tools_.open = dir_ / "open";
  // Builds a new manager, since the failing open tool reaches it only through the factory.
  Initialize();
  Reply unlaunched = Operation("start");
  EXPECT_EQ(Result(unlaunched, "phase"), "failed");
  // Version and install path are filled in although the phase is failed, because the bundle was
  // already in place when the launch failed. What the tool printed becomes the end of the error
  // summary.
  EXPECT_EQ(Result(unlaunched, "version"), "2.1.0");
  EXPECT_EQ(Result(unlaunched, "install_path"), dir_ / "system/Brindlex Service.app");
  EXPECT_EQ(Result(unlaunched, "error_summary"),
            "install Brindlex Service failed: launch Brindlex Service: exit status 1: cannot open");
  EXPECT_FALSE(StagingLeft());
}

// A run killed before its clean-up leaves its staging folder; the next start
// removes every such folder that no live run holds, and nothing else.
TEST_F(ManagerRunTest, StagingFoldersOfEndedRunsAreRemoved) {
  namespace fs = std::filesystem;
  // The first two names end in 16 hexadecimal digits like a run's own folders. The third shares
  // only the prefix and must therefore survive every clean-up.
  const std::string stale = dir_ / "system/.brindlex-service-bootstrap-0123456789abcdef";
  const std::string live = dir_ / "system/.brindlex-service-bootstrap-fedcba9876543210";
  const std::string foreign = dir_ / "system/.brindlex-service-bootstrap-notours";
  for (const std::string& folder : {stale, live, foreign}) testing::WriteFile(folder + "/service.zip", "partial");
  // A flock belongs to the open file description, so the manager's own open of this folder meets
  // the lock even though both are in the same process.
  const int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);  // as the run that made it holds it

  // With a service already installed the start ends early, which shows that stale folders are
  // removed even when nothing is downloaded.
  testing::MakeServiceBundle(dir_ / "user/Brindlex Service.app");
  Initialize();
  EXPECT_EQ(Result(Operation("start"), "phase"), "already_installed");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live + "/service.zip"));
  EXPECT_TRUE(fs::exists(foreign + "/service.zip"));

  // Once its run is gone, the next run's own staging removes it too.
  ::close(held);
  // Without this the next start would again report the installed service and never reach the
  // staging step.
  fs::remove_all(dir_ / "user/Brindlex Service.app");
  server_->ServePackage(SignedPackage());
  EXPECT_EQ(Result(Operation("start", true), "phase"), "installed");
  EXPECT_FALSE(fs::exists(live));
  EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(ManagerRunTest, InstalledServiceIsReportedWithoutARun) {
  testing::MakeServiceBundle(dir_ / "user/Brindlex Service.app");
  Initialize();
  Reply start = Operation("start");
  EXPECT_EQ(start.text, R"({"result":{"phase":"already_installed","progress":0,"install_path":")" +
                            (dir_ / "user/Brindlex Service.app") + R"(","revision":1}})");
  // The check for an installed service comes before the index is asked, so a machine that has the
  // service needs no connection.
  EXPECT_EQ(server_->http().ScriptRequests("index"), 0);
}

}  // namespace
}  // namespace brindlex::servicebootstrap
