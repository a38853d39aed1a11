// Kill points of the two processes that replace the installed bundle: the
// command-line update of an idle installation and the update helper. Each
// mutating call of a whole successful run is, in one case, the point at which
// the process dies (SIGKILL, as a crash or a power cut). Every other process
// of the installation is then killed too, and the case checks that:
//   - the installed bundle is, byte for byte, the old build or the new one;
//   - the next run settles what was left: at odd points the application's
//     own check and then the command-line update, at even points the
//     command-line update alone; the new build is then installed and no
//     journal or transaction folder is left;
//   - the installation can update again: a next run that did not update
//     itself is followed by the update to a third build.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <regex>

#include "core/selfupdate/helper.h"
#include "core/selfupdate/internal/update_scenario.h"
#include "tests/killpoint/kill_points.h"

namespace brindlex::killpoint {
namespace {

namespace fs = std::filesystem;
using selfupdate::internal::Installation;
using selfupdate::internal::kHandBuild;
using selfupdate::internal::kNewBuild;
using selfupdate::internal::kOldBuild;
using selfupdate::internal::UpdateScenario;

constexpr int kParallelCases = 4;
constexpr std::chrono::seconds kRunBudget{90};

enum class Path { kApplyIfIdle, kHelper };

// One installation and the runs of one case.
class UpdateCase {
 public:
  explicit UpdateCase(Path path) : path_(path) {
    Installation& in = s_.installation();
    for (const auto* spec : {&kOldBuild, &kNewBuild, &kHandBuild}) {
      const std::string ref = in.root() + "/reference-" + spec->commit + "/Brindlex Desktop.app";
      in.Make(ref, *spec);
      references_[spec->commit] = Tree(ref);
    }
  }
  ~UpdateCase() { s_.KillAll(); }

  const std::string& root() { return s_.installation().root(); }
  std::string trace() { return root() + "/killpoint.trace"; }
  std::string executable() { return s_.installation().app() + "/Contents/MacOS/brindlex-client"; }

  // The installed bundle's build by its bytes: a commit, "missing" or
  // "damaged".
  std::string Installed() {
    const std::map<std::string, std::string> tree = Tree(s_.installation().app());
    if (tree.empty()) return "missing";
    for (const auto& [commit, reference] : references_) {
      if (tree == reference) return commit;
    }
    return "damaged";
  }

  // The path's run with the kill before call at (0: none). Whether the run
  // ended (killed or not) within its budget.
  bool Run(long at) {
    std::map<std::string, std::string> env = {{"LD_PRELOAD", KILLPOINT_SHIM},
                                              {kAtVariable, std::to_string(at)},
                                              {kTraceVariable, trace()}};
    if (path_ == Path::kApplyIfIdle) {
      s_.Script({});
      env[kWhenVariable] = "";
      const pid_t pid = Spawn(executable(), {"update", "--apply-if-idle", "--config", s_.script_path()}, env,
                              s_.output_path());
      return WaitExit(pid, kRunBudget) != -1;
    }
    s_.Script({{"main", {"install"}}, {"new", {"ready"}}});
    env[kWhenVariable] = selfupdate::kHelperParentVariable;
    const pid_t main = Spawn(executable(), {"--config", s_.script_path()}, env, s_.output_path());
    // The old application ends by itself (its update armed or refused);
    // the helper ends with its result or with the kill.
    if (WaitExit(main, kRunBudget) == -1) return false;
    return WaitUntil([&] {
      return s_.Log().find("helper done ") != std::string::npos || ReadFile(trace()).find("killed ") != std::string::npos;
    }, kRunBudget);
  }

  // Kills what still runs of the installation and waits until no process
  // holds its runtime lock.
  bool StopEverything() {
    s_.KillAll();
    return WaitUntil([&] { return !s_.RuntimeLockHeld() && !s_.LockHeld("intent.lock"); }, std::chrono::seconds(20));
  }

  // The application's check, from the installed bundle: its error, or empty.
  std::string ApplicationCheck() {
    s_.Script({{"main", {"check"}}});
    const size_t before = Count("main checked ");
    const pid_t pid = Spawn(executable(), {"--config", s_.script_path()}, {}, s_.output_path());
    const int status = WaitExit(pid, kRunBudget);
    if (status == -1) return "the application's check did not end";
    if (Count("main checked ") != before + 1) return "the application did not check: " + Tail();
    const std::string error = UpdateScenario::Field(Last("main checked "), "error");
    return error.empty() ? "" : "the application's check failed: " + error;
  }

  // The command-line update from the installed bundle: its status, or
  // "error: ..." when it failed.
  std::string CommandLine() {
    s_.Script({});
    const size_t before = Count("cli applied ");
    const pid_t pid = Spawn(executable(), {"update", "--apply-if-idle", "--config", s_.script_path()}, {},
                            s_.output_path());
    if (WaitExit(pid, kRunBudget) == -1) return "error: the command line did not end";
    if (Count("cli applied ") != before + 1) return "error: the command line said nothing: " + Tail();
    const std::string line = Last("cli applied ");
    const std::string error = UpdateScenario::Field(line, "error");
    return error.empty() ? UpdateScenario::Field(line, "status") : "error: " + error;
  }

  // What the update area holds besides its lock files.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(s_.installation().control(), ec)) {
      const std::string name = e.path().filename();
      if (name != "intent.lock" && name != "runtime.lock") left.push_back(name);
    }
    for (const auto& e : fs::directory_iterator(s_.installation().apps(), ec)) {
      const std::string name = e.path().filename();
      if (name != "Brindlex Desktop.app" && name != ".brindlex-desktop-update") left.push_back(name);
    }
    return left;
  }

  // Offers the third build.
  void OfferHand() {
    const selfupdate::Package p = s_.installation().MakePackage(kHandBuild);
    json::Writer w;
    WriteJson(w, p);
    std::ofstream(root() + "/feed/latest.json") << w.text();
  }

 private:
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    std::istringstream lines(s_.Log());
    for (std::string line; std::getline(lines, line);) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::string Last(const std::string& prefix) const {
    std::string last;
    std::istringstream lines(s_.Log());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(prefix)) last = line;
    }
    return last;
  }
  std::string Tail() const {
    const std::string out = ReadFile(s_.output_path());
    return out.size() > 300 ? out.substr(out.size() - 300) : out;
  }

  Path path_;
  UpdateScenario s_;
  std::map<std::string, std::map<std::string, std::string>> references_;
};

std::string Report(long point, const char* outcome, const std::string& detail) {
  std::string line = std::to_string(point) + " " + outcome + " " + detail;
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  return line + "\n";
}

// One case: the kill at point, then the checks.
std::string KillAt(Path path, long point) {
  UpdateCase c(path);
  if (!c.Run(point)) return Report(point, kWedged, "the killed run did not end");
  const bool killed = ReadFile(c.trace()).find("killed ") != std::string::npos;
  if (!c.StopEverything()) return Report(point, kWedged, "a process of the installation kept its locks");
  const std::string after_kill = c.Installed();
  if (after_kill != kOldBuild.commit && after_kill != kNewBuild.commit) {
    return Report(point, kMissing, "installed after the kill: " + after_kill);
  }
  // Whichever comes first settles what the kill left: at odd points the
  // application's check, at even ones the command line alone.
  if (point % 2 == 1) {
    if (std::string err = c.ApplicationCheck(); !err.empty()) return Report(point, kWedged, err);
  }
  const std::string status = c.CommandLine();
  if (status != "updated" && status != "current") return Report(point, kWedged, "next run: " + status);
  if (c.Installed() != kNewBuild.commit) return Report(point, kWedged, "installed after the next run: " + c.Installed());
  if (std::vector<std::string> left = c.Leftovers(); !left.empty()) {
    std::string names;
    for (const std::string& n : left) names += " " + n;
    return Report(point, kLeftover, "after the next run:" + names);
  }
  // A next run that found the new build already installed has not shown
  // that the installation still updates: a third build must install.
  if (status == "current") {
    c.OfferHand();
    const std::string again = c.CommandLine();
    if (again != "updated" || c.Installed() != kHandBuild.commit) {
      return Report(point, kWedged, "the update after the next run: " + again);
    }
  }
  return Report(point, killed ? kWhole : kUnreached, "after kill: " + after_kill + ", next run: " + status);
}

class UpdateKillPointsTest : public ::testing::TestWithParam<Path> {};

TEST_P(UpdateKillPointsTest, EveryKillLeavesAWholeBundleAndANextRunThatSettles) {
  const Path path = GetParam();
  const char* name = path == Path::kApplyIfIdle ? "apply-if-idle" : "update helper";
  // The run without a kill: how many mutating calls it makes.
  std::vector<std::string> calls;
  {
    UpdateCase counting(path);
    ASSERT_TRUE(counting.Run(0));
    calls = TraceLines(counting.trace());
    ASSERT_EQ(counting.Installed(), kNewBuild.commit) << ReadFile(counting.root() + "/app.out");
  }
  ASSERT_GT(calls.size(), 10u);
  std::cout << name << ", the mutating calls of a run:\n";
  for (const std::string& call : calls) std::cout << "  " << call << "\n";
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> reports =
      RunCases(static_cast<long>(calls.size()), kParallelCases, [&](long point) { return KillAt(path, point); });
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  std::map<std::string, int> tally = Tally(reports);
  std::cout << name << ": " << calls.size() << " kill points in " << seconds << " s; " << tally[kWhole]
            << " whole, " << tally[kMissing] << " missing, " << tally[kWedged] << " wedged, " << tally[kLeftover]
            << " leftover, " << tally[kUnreached] << " unreached\n";
  for (size_t i = 0; i < reports.size(); ++i) {
    const std::string& r = reports[i];
    const bool fine = r.find(std::string(" ") + kWhole + " ") != std::string::npos;
    if (!fine) ADD_FAILURE() << name << " kill point " << r << "  call: " << calls[std::stol(r) - 1];
  }
  EXPECT_EQ(reports.size(), calls.size());
  EXPECT_EQ(tally[kWhole], static_cast<int>(calls.size()));
}

INSTANTIATE_TEST_SUITE_P(Paths, UpdateKillPointsTest, ::testing::Values(Path::kApplyIfIdle, Path::kHelper),
                         [](const ::testing::TestParamInfo<Path>& info) {
                           return info.param == Path::kApplyIfIdle ? "ApplyIfIdle" : "Helper";
                         });

}  // namespace
}  // namespace brindlex::killpoint
