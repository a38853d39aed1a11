/*
 * Runs a Manager against a fixture installation and checks what its operations publish and what
 * they leave on disk. ManagerTest points HOME into that installation; Offer puts a manifest in its
 * feed folder and OpenOld opens a manager as the old build, after which a test calls Check and
 * then Preload or Install. Outcomes are read from the returned status, whose revision counts
 * published changes, and from the journal, whose id names the transaction folder. A relaunched
 * child is imitated within the same process by setting two environment variables before a second
 * Open.
 */
#include <stdlib.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "core/selfupdate/internal/installation_fixture.h"
#include "core/selfupdate/internal/slow_server.h"
#include "core/selfupdate/receipts.h"
#include "core/selfupdate/updater.h"

namespace brindlex::selfupdate {
namespace {

namespace fs = std::filesystem;
using internal::BundleKind;
using internal::Installation;
using internal::kNewBuild;
using internal::kOldBuild;
using internal::LockHolder;

std::string ManifestOf(const Package& p) {
  json::Writer w;
  WriteJson(w, p);
  return w.text();
}

// A file that cannot be opened gives an empty string, so a missing file shows up in the caller's
// next check rather than here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : in_(BundleKind::kTestApp) {
    const char* home = std::getenv("HOME");
    // The old value is kept in an optional so that an unset HOME is not confused with an empty
    // one.
    if (home != nullptr) saved_home_ = home;
    ::setenv("HOME", in_.root().c_str(), 1);
    fs::create_directories(in_.root() + "/feed");
    policy_ = in_.policy();
    policy_.bucket = 0;
  }
  // The child variables belong to the process and would outlive the test; left set, they would
  // send the next test's Open through the admission of a child.
  ~ManagerTest() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    ::unsetenv(kChildIdVariable);
    ::unsetenv(kChildRoleVariable);
  }
  void Offer(const Package& p) { std::ofstream(in_.root() + "/feed/latest.json") << ManifestOf(p); }
  // A failed open is only recorded here, since a fatal assertion cannot be used in a function that
  // returns a value. Callers must check for null before they go on.
  std::shared_ptr<Manager> OpenOld() {
    auto [m, err] = Open(in_.app(), "", kOldBuild.build(), policy_);
    EXPECT_FALSE(err) << err.text();
    return m;
  }
  std::string TransactionDir(const std::string& id) const { return in_.control() + "/" + id; }
  // Gives the id found in the journal on disk, or an empty string when the journal is missing, is
  // not JSON or does not decode. Decode returns an error, so a true result from it means failure.
  std::string JournalId() const {
    record r;
    Result<json::Document> doc = json::Document::Parse(ReadFile(in_.journal()));
    if (!doc || json::Decode(doc->root(), r)) return "";
    return r.id;
  }

  Installation in_;
  Policy policy_;
  std::optional<std::string> saved_home_;
};

TEST_F(ManagerTest, PhasesAndRevisionsAcrossCheckPreloadAndAFailedCheck) {
  const Package package = in_.MakePackage(kNewBuild);
  Offer(package);
  std::shared_ptr<Manager> m = OpenOld();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->PublishedStatus().phase, "idle");
  EXPECT_EQ(m->PublishedStatus().revision, 0u);

  // The steps share one manager and build on each other. Each action is a closure, so its changes
  // to the feed or the archive happen only when its turn comes.
  struct Step {
    const char* name;
    std::function<std::pair<Status, Error>()> run;
    const char* phase;
    uint64_t revision;
    bool error_summary;
  };
  // Revisions go 1, 2, 3, 4, 4: a failed check counts as a published change, while a preload that
  // finds the phase already ready publishes nothing. The failed check takes the phase from ready
  // back to available but keeps the staged files, so the next preload reaches ready again with the
  // check's error summary still in place.
  for (const Step& s : std::vector<Step>{
           {"check finds the package", [&] { return m->Check(Context::Background()); }, "available", 1, false},
           {"preload stages it", [&] { return m->Preload(Context::Background()); }, "ready", 2, false},
           {"a failed check keeps the package available",
            [&] {
              std::ofstream(in_.root() + "/feed/latest.json") << "{not json";
              return m->Check(Context::Background());
            },
            "available", 3, true},
           {"preload of the staged package publishes ready at once",
            [&] {
              // Without its archive nothing could be downloaded again.
              fs::remove(in_.root() + "/" + kNewBuild.commit + ".zip");
              return m->Preload(Context::Background());
            },
            "ready", 4, true},
           {"preload when ready does nothing", [&] { return m->Preload(Context::Background()); }, "ready", 4, true},
       }) {
    auto [status, err] = s.run();
    EXPECT_EQ(status.phase, s.phase) << s.name << ": " << err.text();
    EXPECT_EQ(status.revision, s.revision) << s.name;
    EXPECT_EQ(m->PublishedStatus().revision, s.revision) << s.name;
    EXPECT_EQ(!status.error_summary.empty(), s.error_summary) << s.name << ": " << status.error_summary;
    // Fatal, because the next line reads through it.
    ASSERT_TRUE(status.available) << s.name;
    EXPECT_EQ(status.available->source_commit, package.source_commit) << s.name;
  }
  // The summary still holds the failed check's text, which must not reveal where the installation
  // lies.
  EXPECT_EQ(m->PublishedStatus().error_summary.find(in_.root()), std::string::npos);
  // The id has to be read before Shutdown, which removes the journal it comes from.
  const std::string id = JournalId();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(fs::exists(TransactionDir(id) + "/new.app"));

  // Shutdown discards the staged transaction; a second call answers the same.
  EXPECT_FALSE(m->Shutdown());
  EXPECT_FALSE(m->Shutdown());
  EXPECT_FALSE(fs::exists(in_.journal()));
  EXPECT_FALSE(fs::exists(TransactionDir(id)));
  EXPECT_EQ(m->Ready(kOldBuild.tag, kOldBuild.commit, kOldBuild.build_time).text(),
            "Desktop update startup arrived after shutdown");
  EXPECT_FALSE(m->ExitReceipt(false, "no helper armed"));
}

TEST_F(ManagerTest, CheckWithoutAnUpdateAndAFailedFirstCheck) {
  std::shared_ptr<Manager> m = OpenOld();
  ASSERT_NE(m, nullptr);
  // Nothing has been offered yet, so the check fails; with no earlier package to keep, the phase
  // becomes failed rather than available.
  auto [failed, err] = m->Check(Context::Background());
  EXPECT_EQ(failed.phase, "failed");
  EXPECT_EQ(failed.revision, 1u);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.text(), failed.error_summary);
  EXPECT_FALSE(failed.available);

  // The feed now offers the build that is already running. The check succeeds and clears the
  // earlier error, but leaves no package to install, hence the refusal at the end.
  Package same = in_.MakePackage(kOldBuild);
  Offer(same);
  auto [current, none] = m->Check(Context::Background());
  EXPECT_FALSE(none) << none.text();
  EXPECT_EQ(current.phase, "current");
  EXPECT_EQ(current.revision, 2u);
  EXPECT_TRUE(current.error_summary.empty());
  EXPECT_EQ(m->Install(Context::Background()).second.text(), "Desktop update must be checked before installation");
}

TEST_F(ManagerTest, InstallWhileDownloadingKeepsOtherWorkOut) {
  internal::SlowServer server;
  // MakePackage comes first because it leaves the archive that the next line reads. The url must
  // then be changed before ManifestOf copies it into the served manifest.
  Package package = in_.MakePackage(kNewBuild);
  server.Serve("/new.zip", ReadFile(in_.root() + "/" + kNewBuild.commit + ".zip"), /*held=*/true);
  package.url = server.url("/new.zip");
  server.Serve("/latest.json", ManifestOf(package));
  // The feed has to be set before OpenOld, which hands policy_ to the manager.
  policy_.feed = server.url("/latest.json");
  std::shared_ptr<Manager> m = OpenOld();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->Check(Context::Background()).first.phase, "available");

  auto install = std::async(std::launch::async, [&] { return m->Install(Context::Background()); });
  // Waiting for the request proves that the download has begun; without it the calls below could
  // run ahead of the install thread and still see the phase available.
  ASSERT_TRUE(server.WaitForRequest("/new.zip"));
  // Check and Preload answer with the running install's status and no error, whereas a second
  // Install is refused with one.
  auto [checked, check_err] = m->Check(Context::Background());
  EXPECT_EQ(checked.phase, "downloading");
  EXPECT_FALSE(check_err);
  auto [preloaded, preload_err] = m->Preload(Context::Background());
  EXPECT_EQ(preloaded.phase, "downloading");
  EXPECT_FALSE(preload_err);
  EXPECT_EQ(m->Install(Context::Background()).second.text(), "Desktop update is already in progress");

  // The archive is still held back by the server, so it is the cancel that lets install.get()
  // return.
  m->CancelWork();
  auto [cancelled, install_err] = install.get();
  EXPECT_TRUE(install_err);
  EXPECT_EQ(cancelled.phase, "available");
  EXPECT_EQ(cancelled.revision, 3u);  // available, downloading, the failure
  EXPECT_FALSE(cancelled.error_summary.empty());
  // After the cancel nothing runs any more.
  EXPECT_EQ(m->Check(Context::Background()).first.revision, 3u);
  // The phase still reads available after the cancel, yet Install is refused as if no check had
  // been made.
  EXPECT_EQ(m->Install(Context::Background()).second.text(), "Desktop update must be checked before installation");
  server.Release();
  EXPECT_FALSE(m->Shutdown());
}

TEST_F(ManagerTest, AnotherUpdateOwningTheInstallationRefusesAdmission) {
  ASSERT_TRUE(openStore(in_.apps()));
  // The lock must be held before Open is called, since it is what makes the installation look busy
  // with another update.
  LockHolder holder(in_.control() + "/intent.lock", LOCK_EX);
  ASSERT_TRUE(holder.held());
  auto [m, err] = Open(in_.app(), "", kOldBuild.build(), policy_);
  EXPECT_EQ(m, nullptr);
  // The error must still be recognised by identity after context has been put in front of its
  // text.
  EXPECT_TRUE(Is(err, ErrInstallationUpdating()));
  EXPECT_NE(err.text().find("acquire Desktop update admission: "), std::string::npos) << err.text();
}

TEST_F(ManagerTest, ARelaunchedChildIsAdmittedByTheJournalAndWritesItsReceiptsOnce) {
  Offer(in_.MakePackage(kNewBuild));
  std::shared_ptr<Manager> owner = OpenOld();
  ASSERT_NE(owner, nullptr);
  // Both steps are needed: they leave the journal id and the transaction folder against which a
  // child is matched.
  ASSERT_EQ(owner->Check(Context::Background()).first.phase, "available");
  ASSERT_EQ(owner->Preload(Context::Background()).first.phase, "ready");
  const std::string id = JournalId();
  const std::string dir = TransactionDir(id);

  struct Refused {
    const char* name;
    std::string id;
    std::string role;
    const char* want;
  };
  // The cases are an id of 48 f characters that is not the journal's, the role new while the old
  // build runs, and a role that is neither new nor old. A refusal must come before the started
  // receipt is written, so its absence is checked too.
  for (const Refused& c : std::vector<Refused>{
           {"another transaction", std::string(48, 'f'), "old", "Desktop update startup receipt identity mismatch"},
           {"the new role while the old build runs", id, "new", "Desktop update startup receipt identity mismatch"},
           {"an unknown role", id, "older", "invalid Desktop update child role"},
       }) {
    ::setenv(kChildIdVariable, c.id.c_str(), 1);
    ::setenv(kChildRoleVariable, c.role.c_str(), 1);
    auto [m, err] = Open(in_.app(), "", kOldBuild.build(), policy_);
    EXPECT_EQ(m, nullptr) << c.name;
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(dir + "/" + startedReceipt(c.role))) << c.name;
  }

  ::setenv(kChildIdVariable, id.c_str(), 1);
  ::setenv(kChildRoleVariable, "old", 1);
  // The owner is still open here. The matching id and role admit the child beside it, and Open
  // itself writes the started receipt.
  auto [child, err] = Open(in_.app(), "", kOldBuild.build(), policy_);
  ASSERT_NE(child, nullptr) << err.text();
  EXPECT_TRUE(fs::exists(dir + "/old-started.json"));

  // Only the tag differs, v9.9.9 against v1.0.0, and that is enough to refuse Ready and withhold
  // the ready receipt.
  EXPECT_EQ(child->Ready("v9.9.9", kOldBuild.commit, kOldBuild.build_time).text(),
            "Desktop H5 startup build differs from native app: H5=v9.9.9/1111111/2026-12-01 08:00:00 "
            "native=v1.0.0/1111111/2026-12-01 08:00:00");
  EXPECT_FALSE(fs::exists(dir + "/old-ready.json"));

  ASSERT_FALSE(child->Ready(kOldBuild.tag, kOldBuild.commit, kOldBuild.build_time));
  ASSERT_TRUE(fs::exists(dir + "/old-ready.json"));
  const RecoveryNotice first = child->TakeRecoveryNotice();
  EXPECT_TRUE(first.restored);
  // Deleting the receipt makes a second write visible: Ready succeeds again but must not create
  // the file anew.
  fs::remove(dir + "/old-ready.json");
  ASSERT_FALSE(child->Ready(kOldBuild.tag, kOldBuild.commit, kOldBuild.build_time));
  EXPECT_FALSE(fs::exists(dir + "/old-ready.json"));
  const RecoveryNotice second = child->TakeRecoveryNotice();
  EXPECT_TRUE(second.restored);
  EXPECT_TRUE(second.error_summary.empty());

  // Once Ready has succeeded, a late startup failure is accepted without an error and leaves no
  // receipt.
  EXPECT_FALSE(child->StartupFailed("too late"));
  EXPECT_FALSE(fs::exists(dir + "/old-failure.json"));
  EXPECT_FALSE(child->Shutdown());
  EXPECT_FALSE(owner->Shutdown());
}

TEST_F(ManagerTest, StartupFailureOfAChildIsRedactedInItsReceipt) {
  Offer(in_.MakePackage(kNewBuild));
  std::shared_ptr<Manager> owner = OpenOld();
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(owner->Check(Context::Background()).first.phase, "available");
  ASSERT_EQ(owner->Preload(Context::Background()).first.phase, "ready");
  const std::string id = JournalId();
  ::setenv(kChildIdVariable, id.c_str(), 1);
  ::setenv(kChildRoleVariable, "old", 1);
  auto [child, err] = Open(in_.app(), "", kOldBuild.build(), policy_);
  ASSERT_NE(child, nullptr) << err.text();
  // The message carries the applications folder. The receipt must show [update-location] in its
  // place and keep the rest of the path, /x.
  ASSERT_FALSE(child->StartupFailed("window failed under " + in_.apps() + "/x"));
  const std::string text = ReadFile(TransactionDir(id) + "/old-failure.json");
  EXPECT_NE(text.find("\"success\":false"), std::string::npos) << text;
  EXPECT_NE(text.find("[update-location]/x"), std::string::npos) << text;
  EXPECT_EQ(text.find(in_.apps()), std::string::npos) << text;
  EXPECT_FALSE(child->Shutdown());
  EXPECT_FALSE(owner->Shutdown());
}

}  // namespace
}  // namespace brindlex::selfupdate
