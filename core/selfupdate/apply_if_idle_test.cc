#include "core/selfupdate/apply_if_idle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "build_settings/bundle_identifier.h"
#include "core/selfupdate/internal/installation_fixture.h"
#include "core/selfupdate/update_errors.h"

namespace brindlex::selfupdate {
namespace {

namespace fs = std::filesystem;
using internal::Installation;
using internal::kNewBuild;
using internal::kOldBuild;
using internal::LockHolder;
using internal::RecordVerify;

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class ApplyIfIdleTest : public ::testing::Test {
 protected:
  ApplyIfIdleTest() {
    const char* home = std::getenv("HOME");
    if (home != nullptr) saved_home_ = home;
    ::setenv("HOME", in_.root().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    fs::create_directories(in_.root() + "/feed");
    policy_ = in_.policy();
    policy_.bucket = 0;
  }
  ~ApplyIfIdleTest() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }
  void Offer(const Package& p) {
    json::Writer w;
    WriteJson(w, p);
    std::ofstream(in_.root() + "/feed/latest.json") << w.text();
  }
  std::pair<ApplyIfIdleResult, Error> Apply() {
    return applyIfIdleWithVerify(Context::Background(), in_.app(), kOldBuild.build(), RecordVerify, policy_);
  }
  // The desktop entry the registrar wrote for the bundle identifier, or empty.
  std::string DesktopEntry() const {
    std::ifstream entry(in_.root() + "/.local/share/applications/" + std::string(kBundleIdentifier) + ".desktop");
    return std::string(std::istreambuf_iterator<char>(entry), {});
  }

  Installation in_;
  Policy policy_;
  std::optional<std::string> saved_home_;
};

std::string Json(const ApplyIfIdleResult& r) {
  json::Writer w;
  WriteJson(w, r);
  return w.text();
}

TEST_F(ApplyIfIdleTest, BusyInstallationsAreLeftAlone) {
  Offer(in_.MakePackage(kNewBuild));
  ASSERT_TRUE(openStore(in_.apps()));
  for (const auto& [lock, operation, want] : std::vector<std::tuple<std::string, int, std::string>>{
           {"runtime.lock", LOCK_SH, "busy_running"},
           {"intent.lock", LOCK_EX, "busy_updating"},
       }) {
    LockHolder holder(in_.control() + "/" + lock, operation);
    ASSERT_TRUE(holder.held()) << lock;
    const std::vector<std::string> before = Listing(in_.control());
    auto [result, err] = Apply();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(result.status, want);
    EXPECT_EQ(result.current, kOldBuild.build());
    EXPECT_EQ(Json(result).find("\"target\""), std::string::npos) << Json(result);
    EXPECT_EQ(Listing(in_.control()), before) << lock;
    EXPECT_EQ(readAppRecord(in_.app()).value().build, kOldBuild.build());
  }
}

TEST_F(ApplyIfIdleTest, UpdatesFromAFileFeedAndRegistersTheBundle) {
  Offer(in_.MakePackage(kNewBuild));
  auto [result, err] = Apply();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.status, "updated");
  EXPECT_EQ(result.current, kOldBuild.build());
  ASSERT_TRUE(result.target);
  EXPECT_EQ(*result.target, kNewBuild.build());
  EXPECT_EQ(readAppRecord(in_.app()).value().build, kNewBuild.build());
  EXPECT_EQ(Listing(in_.control()), (std::vector<std::string>{"intent.lock", "runtime.lock"}));
  EXPECT_NE(DesktopEntry().find("\nX-Brindlex-Bundle=" + fs::canonical(in_.app()).string() + "\n"), std::string::npos)
      << DesktopEntry();

  // The installed build is now the offered one.
  auto [again, again_err] = applyIfIdleWithVerify(Context::Background(), in_.app(), kNewBuild.build(), RecordVerify,
                                                  policy_);
  EXPECT_FALSE(again_err) << again_err.text();
  EXPECT_EQ(again.status, "current");
}

TEST_F(ApplyIfIdleTest, Refusals) {
  struct Case {
    const char* name;
    void (*change)(const Installation& in, Policy& p, std::string& app_path);
    const char* want;  // held in the answer's text
    bool unavailable;
  };
  for (const Case& c : std::vector<Case>{
           {"a bundle under another name",
            [](const Installation& in, Policy&, std::string& path) { path = in.apps() + "/Renamed.app"; },
            "Desktop self-update requires its App bundle", true},
           {"a development build outside fixture mode",
            [](const Installation&, Policy& p, std::string&) { p.test_root.clear(); },
            "Desktop development update requires its isolated profile", true},
           {"a damaged journal",
            [](const Installation& in, Policy&, std::string&) {
              openStore(in.apps()).value().writeRecord(".brindlex-desktop-update/current.json", "{}");
            },
            "invalid Desktop update transaction identity", false},
       }) {
    Offer(in_.MakePackage(kNewBuild));
    Policy policy = policy_;
    std::string app_path = in_.app();
    c.change(in_, policy, app_path);
    auto [result, err] =
        applyIfIdleWithVerify(Context::Background(), app_path, kOldBuild.build(), RecordVerify, policy);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(result.status, "") << c.name;
    EXPECT_NE(err.text().find(c.want), std::string::npos) << c.name << ": " << err.text();
    EXPECT_EQ(Is(err, ErrUnavailable()), c.unavailable) << c.name;
    EXPECT_EQ(err.text().find(in_.apps()), std::string::npos) << c.name << ": " << err.text();
    EXPECT_EQ(readAppRecord(in_.app()).value().build, kOldBuild.build()) << c.name;
    fs::remove(in_.journal());
  }
}

// A journal that the application would settle at its next check is settled
// by the command line as well, which then goes on with its update.
TEST_F(ApplyIfIdleTest, SettlesAnInterruptedUpdateAndGoesOn) {
  struct Case {
    const char* name;
    std::function<void(const Package& good)> leave;
  };
  for (const Case& c : std::vector<Case>{
           {"a staging failure",
            [&](const Package& good) {
              Package broken = good;
              broken.url = "file://" + in_.root() + "/missing.zip";
              auto [tx, err] = Transaction::Prepare(Context::Background(), in_.app(),
                                                    Hooks{.verify = RecordVerify, .start = {}, .stop = {},
                                                          .confirm = {}},
                                                    policy_, broken);
              ASSERT_TRUE(err);
            }},
           {"a prepared transaction whose owner went away",
            [&](const Package& good) {
              auto [tx, err] = Transaction::Prepare(Context::Background(), in_.app(),
                                                    Hooks{.verify = RecordVerify, .start = {}, .stop = {},
                                                          .confirm = {}},
                                                    policy_, good);
              ASSERT_FALSE(err) << err.text();
              ASSERT_FALSE(tx->Close());
            }},
       }) {
    fs::remove_all(in_.app());
    in_.Make(in_.app(), kOldBuild);
    const Package good = in_.MakePackage(kNewBuild);
    Offer(good);
    c.leave(good);
    ASSERT_TRUE(fs::exists(in_.journal())) << c.name;
    auto [result, err] = Apply();
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(result.status, "updated") << c.name;
    EXPECT_EQ(readAppRecord(in_.app()).value().build, kNewBuild.build()) << c.name;
    EXPECT_EQ(Listing(in_.control()), (std::vector<std::string>{"intent.lock", "runtime.lock"})) << c.name;
  }
}

TEST_F(ApplyIfIdleTest, OnlyApplicationsFoldersAreRegistered) {
  EXPECT_TRUE(isApplicationsBundle("/Applications/Brindlex Desktop.app"));
  EXPECT_TRUE(isApplicationsBundle(in_.root() + "/Applications/./Brindlex Desktop.app"));
  EXPECT_TRUE(isApplicationsBundle(in_.root() + "/x/../Applications/Other.app/"));
  EXPECT_FALSE(isApplicationsBundle("/Applications/Utilities/Brindlex Desktop.app"));
  EXPECT_FALSE(isApplicationsBundle(in_.root() + "/Applications/Brindlex Desktop"));
  EXPECT_FALSE(isApplicationsBundle("/opt/Applications/Brindlex Desktop.app"));

  const std::string elsewhere = in_.root() + "/Downloads/Brindlex Desktop.app";
  Installation::MakeBundle(elsewhere, kOldBuild);
  ::utimensat(AT_FDCWD, elsewhere.c_str(), std::array<timespec, 2>{timespec{1, 0}, timespec{1, 0}}.data(), 0);
  refreshMacOSBundleRegistration(Context::Background(), elsewhere);
  struct stat st {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 86400);  // touched
  EXPECT_EQ(DesktopEntry(), "");
  refreshMacOSBundleRegistration(Context::Background(), in_.app());
  EXPECT_NE(DesktopEntry().find("\nX-Brindlex-Bundle=" + in_.app() + "\n"), std::string::npos) << DesktopEntry();
}

}  // namespace
}  // namespace brindlex::selfupdate
