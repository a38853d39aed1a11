// What the shell's end-to-end tests share: running a program and collecting
// its output, a configuration that needs no network, running the application
// in-process with hooks, a watchdog against stalls, a page that attaches its
// log queue, and a main that re-runs the tests inside a private desktop
// session (tests/xvfb-session.sh).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/window.h"
#include "shell/startup.h"
#include "tests/shell/desktop_session.h"
#include "tests/support/fixture_guard.h"

namespace brindlex::shell {

using namespace std::chrono_literals;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a program with the test's environment less `unset`, collecting its
// standard output and error.
inline Outcome RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& unset = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool drop = false;
    for (const auto& name : unset) drop |= entry.starts_with(name + "=");
    if (!drop) env.emplace_back(entry);
  }
  auto pointers = [](std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  };
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args), envp = pointers(env);
  int out_pipe[2], err_pipe[2];
  Outcome outcome;
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t pid = 0;
  int rc = brindlex::test_support::FixtureGuard::Get().SpawnInOwnGroup(&pid, argp[0], &actions, nullptr, argp.data(),
                                                                  envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    outcome.err = std::string("spawn failed: ") + std::strerror(rc);
    return outcome;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 1000) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  if (open_count > 0) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  brindlex::test_support::FixtureGuard::Get().Forget(pid);
  outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// A configuration with a fixed cloud origin, so start-up needs no network.
// extra_toml follows the [cloud] table.
inline std::string WriteConfig(const std::string& extra_toml = "") {
  std::string dir = std::string(std::getenv("HOME")) + "/shell-test";
  mkdir(dir.c_str(), 0700);
  std::string path = dir + "/desktop.toml";
  std::ofstream(path) << "[cloud]\nbase_url = \"https://cloud.example.test\"\n" << extra_toml;
  return path;
}

[[noreturn]] inline void RunApplication(const std::vector<std::string>& args, StartupHooks hooks) {
  std::vector<std::string> argv{"brindlex-client"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  run_main(static_cast<int>(argv.size()), pointers.data(), hooks);
}

// Ends the child if the scenario stalls, so a hang reads as a failure.
inline framework::Plugin Watchdog() {
  return framework::Plugin{"shell-test", nullptr,
                           [](const framework::AppHandle& app) -> Error {
                             app.RunOnMainAfter(60s, [] {
                               std::fputs("scenario timed out\n", stderr);
                               std::fflush(stderr);
                               _exit(2);
                             });
                             return {};
                           },
                           nullptr};
}

// CLOCK_MONOTONIC in milliseconds.
inline long long MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A line of the test itself on standard error, stamped like the fake core's.
inline void Note(const std::string& text) {
  std::fprintf(stderr, "[%lld] test: %s\n", MonotonicMs(), text.c_str());
  std::fflush(stderr);
}

inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The stamp of the first line that contains needle, or -1.
// Emergency records other than the one every start on this installation
// sends (self-update is unavailable without a signed bundle).
inline size_t ExitEmergencies(const std::string& err) {
  return Count(err, "fake core emergency: ") - Count(err, "fake core emergency: Desktop self-update initialization: ");
}

inline long long StampOf(const std::string& err, const std::string& needle) {
  size_t at = err.find(needle);
  if (at == std::string::npos) return -1;
  size_t line = err.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  long long stamp = -1;
  if (std::sscanf(err.c_str() + line, "[%lld]", &stamp) != 1) return -1;
  return stamp;
}

// What the page reported through "exit_test_note", in order.
struct PageNotes {
  std::mutex mu;
  std::vector<std::string> texts;  // guarded by mu
};
inline PageNotes& ThePageNotes() {
  static auto* notes = new PageNotes;  // never destroyed
  return *notes;
}

// Waits at most 10 s for the page to report text.
inline bool AwaitPageNote(const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(ThePageNotes().mu);
      for (const auto& t : ThePageNotes().texts) {
        if (t == text) return true;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// What a case needs of the running application: its handle once set up.
struct Running {
  std::optional<framework::AppHandle> app;  // set on the main thread at set-up
};

// Starts the application with hooks; after the first page load, body runs
// on a thread of its own with the application handle.
[[noreturn]] inline void RunWithPage(std::function<void(const framework::AppHandle&)> body,
                                     std::string page_script = "", StartupHooks hooks = {},
                                     const std::string& extra_toml = "") {
  auto running = std::make_shared<Running>();
  hooks.extend_builder = [running](framework::Builder& builder) {
    builder.AddPlugin(framework::Plugin{"shell-test", nullptr,
                                        [running](const framework::AppHandle& app) -> Error {
                                          running->app = app;
                                          return Watchdog().on_setup(app);
                                        },
                                        nullptr});
  };
  hooks.on_command = [](framework::Invoke& call) {
    if (call.command() != "exit_test_note") return false;
    auto text = call.args().Get<std::string>("text");
    Note("page: " + (text ? *text : text.error().text()));
    if (text) {
      std::lock_guard lock(ThePageNotes().mu);
      ThePageNotes().texts.push_back(*text);
    }
    call.responder().Resolve("null");
    return true;
  };
  auto started = std::make_shared<std::atomic<bool>>(false);
  hooks.on_page_load = [running, body, page_script, started](const framework::Window& window,
                                                              const framework::PageLoadEvent& event) {
    if (event.kind != framework::PageLoadEvent::Kind::kFinished || started->exchange(true)) return;
    if (!page_script.empty()) (void)window.EvaluateScript(page_script);
    std::thread([app = *running->app, body] { body(app); }).detach();
  };
  RunApplication({"--config", WriteConfig(extra_toml)}, hooks);
}

inline void SendSignal(int signal) {
  Note(signal == SIGTERM ? "SIGTERM" : "signal");
  kill(getpid(), signal);
}

// Waits at most 5 s for the main window's visibility to become want.
inline bool AwaitVisible(const framework::AppHandle& app, bool want) {
  for (int i = 0; i < 500; ++i) {
    std::optional<framework::Window> window = app.GetWindow("main");
    if (window && window->Snapshot().visible == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The page attaches its log queue, reports "attached", and on
// "desktop-logs-stop" reports it and seals the queue when window.__seal is set.
inline constexpr const char* kLogQueuePage = R"JS((async () => {
  const ipc = window.__BRINDLEX_IPC__;
  const note = (text) => ipc.invoke('exit_test_note', { text });
  try {
    const epoch = await ipc.invoke('plugin:native-platform|desktop_document_epoch');
    await ipc.listen('desktop-logs-stop', async () => {
      await note('desktop-logs-stop');
      if (!window.__seal) return;
      const status = { pendingBytes: 0, pendingRecords: 0, emergencyPending: 0, emergencyBytes: 0, failed: 0 };
      try {
        await ipc.invoke('plugin:native-platform|desktop_logs_sealed', { document_epoch: epoch, status, error_summary: null });
        await note('sealed');
      } catch (e) {
        await note('seal failed: ' + JSON.stringify(e));
      }
    });
    await ipc.invoke('plugin:native-platform|desktop_logs_attached', { document_epoch: epoch });
    await note('attached');
  } catch (e) {
    await note('log queue page failed: ' + (typeof e === 'string' ? e : JSON.stringify(e)));
  }
})();)JS";

inline constexpr const char* kSealingLogQueuePage = R"JS(window.__seal = true;)JS";

}  // namespace brindlex::shell
