// The shell's way out, end to end with a scripted core (fake_core.h), inside
// a private desktop session: termination requests, the exit deadline, the
// page's log drain, hiding and restoring the main window, and a lost display.
// Each case runs the application in-process in its own death-test child and
// reads the child's standard error, where the fake core logs every call.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/window.h"
#include "shell/lifecycle.h"
#include "shell/shutdown.h"
#include "shell/startup.h"
#include "tests/shell/app_session.h"
#include "tests/shell/fake_core.h"
#include "tests/support/fixture_guard.h"

namespace brindlex::shell {
namespace {

TEST(ShellExit, ACoreThatNeverStopsEndsTheProcessWithOneAtTheDeadline) {
  auto check = [](const std::string& err) {
    const long long now = MonotonicMs();
    const long long sigterm = StampOf(err, "test: SIGTERM");
    const long long flush = StampOf(err, R"("operation":"emergency_flush")");
    std::fprintf(stderr, "SIGTERM to emergency flush: %lld ms, to the end of the process: %lld ms\n", flush - sigterm,
                 now - sigterm);
    // The flush is the core's last call before the process ends; the parent
    // sees the end later, once the web view's helper processes have let go
    // of the child's standard error.
    return sigterm > 0 && flush - sigterm >= 5000 && flush - sigterm <= 6000 && now - sigterm <= 20000 &&
           err.find("fake core emergency: Desktop shutdown not acknowledged: timed out waiting on channel") !=
               std::string::npos &&
           // Nothing was left of the deadline for the flush.
           err.find(R"({"operation":"emergency_flush","shutdown_budget_ms":0})") != std::string::npos;
  };
  EXPECT_EXIT(
      {
        fake_core::Hang("shutdown");
        RunWithPage([](const framework::AppHandle&) { SendSignal(SIGTERM); });
      },
      testing::ExitedWithCode(1), testing::Truly(check));
}

TEST(ShellExit, ASecondQuitRequestStartsNothingNew) {
  auto check = [](const std::string& err) {
    return Count(err, R"("text":"quit_requested")") == 1 && Count(err, R"("operation":"shutdown")") == 1 &&
           Count(err, R"("operation":"emergency_flush")") == 1 && Count(err, "native_quit_requested") == 0 &&
           ExitEmergencies(err) == 0;
  };
  EXPECT_EXIT(
      {
        fake_core::SetPause("shutdown", 500ms);
        RunWithPage([](const framework::AppHandle& app) {
          // Started from a worker, as an update that restarts the application
          // does; then a termination request and the run loop's own exit
          // request join it.
          begin_shutdown(app);
          SendSignal(SIGTERM);
          std::this_thread::sleep_for(100ms);
          SendSignal(SIGTERM);
          app.Exit(0);
        });
      },
      testing::ExitedWithCode(0), testing::Truly(check));
}

TEST(ShellExit, APageThatNeverSealsGivesALogErrorOnly) {
  auto check = [](const std::string& err) {
    const long long sigterm = StampOf(err, "test: SIGTERM");
    const long long shutdown = StampOf(err, R"("operation":"shutdown")");
    // The core gets what the drain left of the 5 s deadline, less 100 ms.
    // The deadline is fixed when the shell takes the signal, at or after the
    // test's stamp, so the budget and the time taken add up to at least
    // 4,900 ms (a loaded machine only adds to the sum).
    RE2 budget(R"re("operation":"shutdown","shutdown_budget_ms":(\d+))re");
    long long budget_ms = 0;
    RE2::PartialMatch(err, budget, &budget_ms);
    const long long taken = shutdown - sigterm;
    return err.find("test: page: desktop-logs-stop") != std::string::npos && taken >= 1250 && budget_ms <= 3650 &&
           budget_ms + taken >= 4899 && budget_ms + taken <= 6000 &&
           ExitEmergencies(err) == 1 &&
           err.find("fake core emergency: drain Desktop source logs: "
                    R"({"error_summary":"Desktop source log drain was not acknowledged before its deadline"})"
                    "\n") != std::string::npos;
  };
  EXPECT_EXIT(RunWithPage(
                  [](const framework::AppHandle&) {
                    if (!AwaitPageNote("attached")) Note("the page did not attach its log queue");
                    SendSignal(SIGTERM);
                  },
                  kLogQueuePage),
              testing::ExitedWithCode(1), testing::Truly(check));
}

TEST(ShellExit, APageThatSealsIsDrainedBeforeTheDocumentRetires) {
  auto check = [](const std::string& err) {
    const size_t stop = err.find("test: page: desktop-logs-stop");
    const size_t sealed = err.find(R"("operation":"frontend_log_status")");
    const size_t shutdown = err.find(R"("operation":"shutdown")");
    return stop < sealed && sealed < shutdown && shutdown != std::string::npos && ExitEmergencies(err) == 0;
  };
  EXPECT_EXIT(RunWithPage(
                  [](const framework::AppHandle& app) {
                    if (!AwaitPageNote("attached")) Note("the page did not attach its log queue");
                    app.Exit(0);
                  },
                  std::string(kSealingLogQueuePage) + kLogQueuePage),
              testing::ExitedWithCode(0), testing::Truly(check));
}

// Closing the window hides it; a second launch brings it back.
TEST(ShellExit, CloseHidesTheWindowAndASecondLaunchRestoresIt) {
  auto check = [](const std::string& err) {
    const size_t hidden = err.find(R"("text":"window_hidden")");
    const size_t restored = err.find(R"("text":"window_restored")");
    return err.find("test: hidden") < err.find("test: second launch exited 0") &&
           err.find("test: shown again") != std::string::npos && hidden < restored && restored != std::string::npos &&
           Count(err, R"("operation":"shutdown")") == 1;
  };
  EXPECT_EXIT(RunWithPage([](const framework::AppHandle& app) {
                if (std::system("wmctrl -c 'Brindlex Desktop'") != 0) Note("wmctrl failed");
                if (AwaitVisible(app, false)) Note("hidden");
                Outcome second = RunProgram({BRINDLEX_CLIENT_PATH, "--config", WriteConfig()});
                Note("second launch exited " + std::to_string(second.code));
                if (AwaitVisible(app, true)) Note("shown again");
                app.Exit(0);
              }),
              testing::ExitedWithCode(0), testing::Truly(check));
}

TEST(ShellExit, AfterTheShutdownFinishedACloseGoesThrough) {
  auto check = [](const std::string& err) {
    return err.find("window_hidden") == std::string::npos && err.find("test: finished") != std::string::npos &&
           Count(err, R"("operation":"shutdown")") == 0;
  };
  EXPECT_EXIT(RunWithPage([](const framework::AppHandle& app) {
                finish_shutdown(*lifecycle_of(app), {});
                Note("finished");
                if (std::system("wmctrl -c 'Brindlex Desktop'") != 0) Note("wmctrl failed");
              }),
              testing::ExitedWithCode(0), testing::Truly(check));
}

// Starts a display server of its own for the application, which the test
// then stops.
[[noreturn]] void RunOnALostDisplay() {
  int fds[2];
  if (pipe(fds) != 0) _exit(3);
  std::string fd = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1440x900x24", "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t xvfb = 0;
  if (brindlex::test_support::FixtureGuard::Get().SpawnInOwnGroup(&xvfb, "Xvfb", nullptr, nullptr, argv.data(), environ) !=
      0) {
    _exit(3);
  }
  close(fds[1]);
  char display[16] = {};
  ssize_t n = read(fds[0], display, sizeof display - 1);
  close(fds[0]);
  if (n <= 0) _exit(3);
  std::string name = ":" + std::string(display, static_cast<size_t>(n));
  name.erase(name.find_last_not_of("\n ") + 1);
  setenv("DISPLAY", name.c_str(), 1);
  RunWithPage([xvfb](const framework::AppHandle&) {
    Note("stopping the display server");
    kill(xvfb, SIGKILL);
    waitpid(xvfb, nullptr, 0);
    brindlex::test_support::FixtureGuard::Get().Forget(xvfb);
  });
}

// The application on a display of its own, which the test then takes away.
TEST(ShellExit, ALostDisplayStillStopsAndFlushesTheCore) {
  auto check = [](const std::string& err) {
    const size_t lost = err.find("fake core emergency: Desktop display connection lost");
    const size_t quit = err.find(R"("text":"native_quit_requested")");
    const size_t shutdown = err.find(R"("operation":"shutdown")");
    const size_t flush = err.find(R"("operation":"emergency_flush")");
    return lost < quit && quit < shutdown && shutdown < flush && flush != std::string::npos;
  };
  EXPECT_EXIT(RunOnALostDisplay(), testing::ExitedWithCode(1), testing::Truly(check));
}

}  // namespace
}  // namespace brindlex::shell

int main(int argc, char** argv) {
  return brindlex::shell::RunTestsInDesktopSession(argc, argv, BRINDLEX_XVFB_SCRIPT);
}
