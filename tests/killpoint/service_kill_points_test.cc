// Kill points of the companion service's installation: every mutating call
// of a whole successful installation is, in one case, the point at which the
// installing process dies (SIGKILL). The next installation must then end with
// the service installed (or find it installed), the installed bundle byte for
// byte the signed one, and no staging folder left in the Applications folder.
// The packages are signed at test time and checked by the real codesign and
// spctl stand-ins; the service is started through the real open stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "tests/killpoint/kill_points.h"
#include "tests/servicebootstrap/fixture.h"

namespace brindlex::killpoint {
namespace {

namespace fs = std::filesystem;
namespace sbt = servicebootstrap::testing;

constexpr int kServiceParallelCases = 4;

class ServiceKillPointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(signer_.error(), "");
    signer_.MakeLeaf("leaf", sbt::kTeam);
    const std::string bundle = dir_ / "signed/Brindlex Service.app";
    ASSERT_EQ(sbt::MakeSignedServiceBundle(bundle, signer_), "");
    reference_ = Tree(bundle);
    server_ = sbt::BootstrapServer::Start();
    ASSERT_NE(server_, nullptr);
    server_->ServePackage(sbt::PackageOfBundle(dir_, bundle));
  }

  // One installation in the case folder, killed before call at (0: none):
  // its printed status, or empty when it was killed.
  std::string Install(const std::string& folder, long at) const {
    const std::string policy = R"({"feed":")" + server_->Url("index") + R"(","arch":"arm64","team":")" +
                               sbt::kTeam + R"(","system_apps_dir":")" + folder + R"(/system","user_apps_dir":")" +
                               folder + R"(/user","state_dir":")" + folder + R"(/state","service_data_root":")" +
                               folder + R"(/data"})";
    std::map<std::string, std::string> env;
    if (at >= 0) {
      env = {{"LD_PRELOAD", KILLPOINT_SHIM},
             {kAtVariable, std::to_string(at)},
             {kTraceVariable, folder + "/killpoint.trace"},
             {kWhenVariable, ""}};
    }
    const std::string out = folder + "/install.out";
    fs::remove(out);
    const pid_t pid = Spawn(SERVICE_INSTALL,
                            {policy, server_->http().ca_file(), CODESIGN_STANDIN, SPCTL_STANDIN, OPEN_STANDIN}, env,
                            out);
    const int status = WaitExit(pid, std::chrono::seconds(90));
    if (status == -1) return "did not end";
    return ReadFile(out);
  }

  // The staging folders in the case's Applications folders.
  static std::vector<std::string> Staging(const std::string& folder) {
    std::vector<std::string> found;
    for (const char* apps : {"/system", "/user"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder + apps, ec)) {
        if (e.path().filename().string().starts_with(".brindlex-service-bootstrap-")) found.push_back(e.path());
      }
    }
    return found;
  }

  static std::string Phase(const std::string& printed) {
    const size_t at = printed.find(R"("phase":")");
    if (at == std::string::npos) return "";
    const size_t from = at + 9;
    return printed.substr(from, printed.find('"', from) - from);
  }

  // One case: the kill at point, then the next installation and the checks.
  std::string KillAt(long point) const {
    const std::string folder = dir_ / ("case-" + std::to_string(point));
    fs::create_directories(folder + "/system");
    auto report = [&](const char* outcome, const std::string& detail) {
      std::string line = std::to_string(point) + " " + outcome + " " + detail;
      for (char& c : line) {
        if (c == '\n') c = ' ';
      }
      return line + "\n";
    };
    (void)Install(folder, point);
    const bool killed = ReadFile(folder + "/killpoint.trace").find("killed ") != std::string::npos;
    const std::string target = folder + "/system/Brindlex Service.app";
    const std::map<std::string, std::string> after_kill = Tree(target);
    if (!after_kill.empty() && after_kill != reference_) return report(kMissing, "a damaged bundle after the kill");
    const std::string next = Install(folder, -1);
    const std::string phase = Phase(next);
    if (phase != "installed" && phase != "already_installed") return report(kWedged, "next run: " + next);
    if (Tree(target) != reference_) return report(kWedged, "the installed bundle differs after the next run");
    if (std::vector<std::string> left = Staging(folder); !left.empty()) {
      return report(kLeftover, "staging folders after the next run: " + std::to_string(left.size()));
    }
    return report(killed ? kWhole : kUnreached, "after kill: " + std::string(after_kill.empty() ? "none" : "whole") +
                                                 ", next run: " + phase);
  }

  sbt::TempDir dir_;
  selfupdate::internal::SigningAuthority signer_;
  std::map<std::string, std::string> reference_;
  std::unique_ptr<sbt::BootstrapServer> server_;
};

TEST_F(ServiceKillPointsTest, EveryKillLeavesNoStagingAndANextRunThatInstalls) {
  // The run without a kill, launched through the open stand-in.
  const std::string counting = dir_ / "counting";
  fs::create_directories(counting + "/system");
  const std::string printed = Install(counting, 0);
  ASSERT_EQ(Phase(printed), "installed") << printed;
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(counting + "/service-launched"); }, std::chrono::seconds(20)));
  const std::vector<std::string> calls = TraceLines(counting + "/killpoint.trace");
  ASSERT_GT(calls.size(), 3u);
  std::cout << "service install, the mutating calls of a run:\n";
  for (const std::string& call : calls) std::cout << "  " << call << "\n";

  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> reports = RunCases(static_cast<long>(calls.size()), kServiceParallelCases,
                                                    [&](long point) { return KillAt(point); });
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  std::map<std::string, int> tally = Tally(reports);
  std::cout << "service install: " << calls.size() << " kill points in " << seconds << " s; " << tally[kWhole]
            << " whole, " << tally[kMissing] << " missing, " << tally[kWedged] << " wedged, " << tally[kLeftover]
            << " leftover, " << tally[kUnreached] << " unreached\n";
  for (const std::string& r : reports) {
    if (r.find(std::string(" ") + kWhole + " ") == std::string::npos) {
      ADD_FAILURE() << "service kill point " << r << "  call: " << calls[std::stol(r) - 1];
    }
  }
  EXPECT_EQ(tally[kWhole], static_cast<int>(calls.size()));
}

}  // namespace
}  // namespace brindlex::killpoint
