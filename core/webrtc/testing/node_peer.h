// A libwebrtc peer (@roamhq/wrtc) under Node as a child process, driven
// over stdin/stdout with one JSON object per line. The npm package goes into
// a cache folder of the build on first use; without node or the registry the
// folder is empty and tests skip.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/webrtc/testing/waiter.h"
#include "tests/support/fixture_guard.h"

namespace brindlex::webrtc::testing {

// Installs an npm package (name@version) into the cache folder unless it is
// there; the folder, or an empty path without node, npm or the registry.
inline std::filesystem::path NpmPeerFolder(const std::string& name, const std::string& version) {
  const std::filesystem::path folder = BRINDLEX_NPM_PEERS;
  const auto marker = folder / "node_modules" / name / "package.json";
  if (std::system("command -v node >/dev/null && command -v npm >/dev/null") != 0) return {};
  std::filesystem::create_directories(folder);
  // Looked for and installed under one lock: concurrent tests never see a
  // half-extracted package, and a second package joins the first.
  const std::string install = "cd '" + folder.string() + "' && flock .lock sh -c 'test -f node_modules/" + name +
                              "/package.json || timeout 240 npm install --prefix . --no-audit --no-fund " +
                              "--loglevel=error " + name + "@" + version + " >>npm.log 2>&1'";
  if (std::system(install.c_str()) != 0) return {};
  return std::filesystem::exists(marker) ? folder : std::filesystem::path();
}

// The npm cache folder with @roamhq/wrtc (libwebrtc) installed, or an empty path.
inline std::filesystem::path WrtcFolder() { return NpmPeerFolder("@roamhq/wrtc", "0.10.0"); }

// The npm cache folder with werift installed, or an empty path.
inline std::filesystem::path WeriftFolder() { return NpmPeerFolder("werift", "0.25.2"); }

// A node peer as a child with its stdin and stdout piped.
class NodePeer {
 public:
  // script (default: the peer script) runs under node with the npm folder
  // and the library to load ("" keeps the script's default, libwebrtc) as its
  // arguments; prefix goes before node ("ip netns exec <ns>").
  bool Start(const std::filesystem::path& wrtc, std::string script = BRINDLEX_WRTC_PEER,
             std::vector<std::string> prefix = {}, std::string library = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    // Made before the fork: the child makes only async-signal-safe calls
    // (no allocation) until its exec, as the child of a process with threads
    // must.
    std::vector<std::string> argv = prefix;
    for (std::string a : {std::string("node"), script, wrtc.string()}) argv.push_back(std::move(a));
    if (!library.empty()) argv.push_back(library);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      brindlex::test_support::FixtureGuard::EnterOwnGroup();
      dup2(in[0], 0);
      dup2(out[1], 1);
      execvp(args[0], args.data());
      _exit(127);
    }
    brindlex::test_support::FixtureGuard::Get().Adopt(pid_);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] {
      // Named, so that counts of the core's threads can leave it out.
      pthread_setname_np(pthread_self(), "test.node");
      std::string pending;
      char buf[65536];
      for (;;) {
        const ssize_t n = read(stdout_, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          lines.Add(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
    });
    return pid_ > 0;
  }
  // Writes one line; false when node's input is gone.
  bool Send(const nlohmann::json& message) {
    const std::string line = message.dump() + "\n";
    std::lock_guard lock(send_mu_);
    return write(stdin_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // The first line whose JSON has key equal to value.
  std::optional<nlohmann::json> WaitFor(const std::string& key, const std::string& value,
                                        std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::optional<nlohmann::json> found;
    lines.WaitFor([&](const std::string& line) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value(key, "") == value) found = j;
      return found.has_value();
    }, timeout);
    return found;
  }
  ~NodePeer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int status;
      const bool ended = PollUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5));
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      brindlex::test_support::FixtureGuard::Get().Forget(pid_);
    }
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) close(stdout_);
  }
  // The node process (the prefix execs into it).
  pid_t pid() const { return pid_; }
  Waiter<std::string> lines;

 private:
  pid_t pid_ = -1;
  std::mutex send_mu_;  // one line at a time from several threads
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread reader_;
};

}  // namespace brindlex::webrtc::testing
