// Headless Chromium as a child process, driven over its DevTools pipe (it
// reads commands on descriptor 3 and writes replies on 4, each a JSON object
// ended by a NUL byte). Evaluate runs a script in its blank page and waits
// for the promise it returns. Runs as root, so without its sandbox.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/webrtc/testing/waiter.h"
#include "tests/support/fixture_guard.h"

namespace brindlex::webrtc::testing {

class ChromiumPeer {
 public:
  // Whether a chromium binary is on the path.
  static bool Available() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

  // Starts chromium (prefix goes before it: "ip netns exec <ns>") with its
  // profile in profile_dir, and attaches to its page.
  bool Start(const std::string& profile_dir, std::vector<std::string> prefix = {}) {
    int to_chrome[2], from_chrome[2];
    if (pipe2(to_chrome, O_CLOEXEC) != 0 || pipe2(from_chrome, O_CLOEXEC) != 0) return false;
    // Made before the fork: the child makes only async-signal-safe calls
    // (no allocation) until its exec, as the child of a process with threads
    // must.
    std::vector<std::string> argv = std::move(prefix);
    for (const char* a : {"chromium", "--headless", "--no-sandbox", "--remote-debugging-pipe", "--disable-gpu",
                          "--no-first-run", "--no-default-browser-check"}) {
      argv.emplace_back(a);
    }
    argv.push_back("--user-data-dir=" + profile_dir);
    argv.emplace_back("about:blank");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      brindlex::test_support::FixtureGuard::EnterOwnGroup();
      // Moved above 4 first, so that neither lands on the other's place;
      // dup2 leaves the copies open across exec.
      const int read_end = fcntl(to_chrome[0], F_DUPFD, 10);
      const int write_end = fcntl(from_chrome[1], F_DUPFD, 10);
      dup2(read_end, 3);
      dup2(write_end, 4);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execvp(args[0], args.data());
      _exit(127);
    }
    brindlex::test_support::FixtureGuard::Get().Adopt(pid_);
    close(to_chrome[0]);
    close(from_chrome[1]);
    in_ = to_chrome[1];
    out_ = from_chrome[0];
    if (pid_ <= 0) return false;
    reader_ = std::thread([this] {
      std::string pending;
      char buf[65536];
      for (;;) {
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\0')) != std::string::npos;) {
          messages_.Add(pending.substr(0, end));
          pending.erase(0, end + 1);
        }
      }
    });
    // The page chromium opened, and a session on it.
    std::optional<nlohmann::json> page;
    for (int i = 0; i < 100 && !page; ++i) {
      auto targets = Call("Target.getTargets", nlohmann::json::object(), {});
      if (!targets) return false;
      for (const auto& t : targets->value("targetInfos", nlohmann::json::array())) {
        if (t.value("type", "") == "page") page = t;
      }
      if (!page) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!page) return false;
    auto attached = Call("Target.attachToTarget", {{"targetId", page->at("targetId")}, {"flatten", true}}, {});
    if (!attached) return false;
    session_ = attached->value("sessionId", "");
    return !session_.empty();
  }

  // Runs expression in the page and waits for its promise; the value it
  // resolved to, or none on an exception or after timeout.
  std::optional<nlohmann::json> Evaluate(const std::string& expression,
                                         std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto result = Call("Runtime.evaluate",
                       {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session_, timeout);
    if (!result || result->contains("exceptionDetails")) return std::nullopt;
    return result->at("result").value("value", nlohmann::json());
  }

  ~ChromiumPeer() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      if (!PollUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      brindlex::test_support::FixtureGuard::Get().Forget(pid_);
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }

 private:
  // One command; its result, or none on an error reply or after timeout.
  std::optional<nlohmann::json> Call(const std::string& method, const nlohmann::json& params,
                                     const std::string& session,
                                     std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const int id = ++next_id_;
    nlohmann::json command = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) command["sessionId"] = session;
    const std::string text = command.dump() + std::string(1, '\0');
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
    std::optional<nlohmann::json> reply;
    messages_.WaitFor([&](const std::string& m) {
      auto j = nlohmann::json::parse(m, nullptr, false);
      if (j.is_object() && j.value("id", 0) == id) reply = j;
      return reply.has_value();
    }, timeout);
    if (!reply || !reply->contains("result")) return std::nullopt;
    return reply->at("result");
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int next_id_ = 0;
  std::string session_;
  Waiter<std::string> messages_;
  std::thread reader_;
};

}  // namespace brindlex::webrtc::testing
