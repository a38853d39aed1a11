// Running the application in-process from a test child: a configuration that
// needs no network, the start with test hooks, a watchdog, and commands of the
// desktop session (xdotool and friends).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "framework/app.h"
#include "shell/startup.h"

namespace brindlex::shell::testing_app {

using namespace std::chrono_literals;

// $HOME/shell-test/desktop.toml with a fixed cloud origin; the window-state
// file sits beside it.
inline std::string ConfigDir() { return std::string(std::getenv("HOME")) + "/shell-test"; }

inline std::string WriteConfig(const std::string& extra_toml = "") {
  mkdir(ConfigDir().c_str(), 0700);
  std::string path = ConfigDir() + "/desktop.toml";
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
inline framework::Plugin Watchdog(std::chrono::seconds limit = 60s) {
  return framework::Plugin{"shell-test", nullptr,
                           [limit](const framework::AppHandle& app) -> Error {
                             app.RunOnMainAfter(limit, [] {
                               std::fputs("scenario timed out\n", stderr);
                               std::fflush(stderr);
                               _exit(2);
                             });
                             return {};
                           },
                           nullptr};
}

// The standard output of a shell command, trailing white space removed.
inline std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The X window id of the main window, found by its title.
inline std::string MainWindowId() {
  for (int i = 0; i < 200; ++i) {
    std::string id = Shell("xdotool search --onlyvisible --name '^Brindlex Desktop$' 2>/dev/null | head -n1");
    if (!id.empty()) return id;
    usleep(20000);
  }
  return "";
}

}  // namespace brindlex::shell::testing_app
