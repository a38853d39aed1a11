// Runs the libnice test peer (testing/nice_peer.c) as a child process and
// speaks its stdin/stdout JSON lines: the description each side sends and the
// state reports it writes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "tests/support/fixture_guard.h"

namespace brindlex::ice::testing {

// One line of the exchange; members that are empty are not written.
struct NiceLine {
  std::string ufrag;
  std::string pwd;
  std::vector<std::string> candidates;
  std::string state;

  // The one field list that both reading and writing walk.
  template <typename Self, typename F>
  static void Fields(Self& self, F&& f) {
    f("ufrag", self.ufrag);
    f("pwd", self.pwd);
    f("candidates", self.candidates);
    f("state", self.state);
  }

  static Result<NiceLine> Parse(std::string_view text) {
    auto doc = json::Document::Parse(text);
    if (!doc) return Fail(doc.error());
    NiceLine line;
    json::ObjectReader r(doc->root(), "line");
    Fields(line, [&](std::string_view name, auto& field) { r.Field(name, field); });
    if (Error err = r.Finish()) return Fail(err);
    return line;
  }

  std::string Write() const {
    json::Writer w;
    w.BeginObject();
    Fields(*this, [&](std::string_view name, const auto& field) {
      if (field.empty()) return;
      w.Key(name);
      if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
        w.String(field);
      } else {
        w.BeginArray();
        for (const auto& item : field) w.String(item);
        w.EndArray();
      }
    });
    w.EndObject();
    return w.Take() + "\n";
  }
};

class NicePeer {
 public:
  NicePeer() = default;
  NicePeer(const NicePeer&) = delete;
  NicePeer& operator=(const NicePeer&) = delete;
  ~NicePeer() { Stop(); }

  // Starts argv (the peer program and its arguments, possibly behind a
  // namespace wrapper).
  Error Start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return NewError("pipe failed");
    // Made before the fork: the child makes only async-signal-safe calls
    // (no allocation) until its exec, as the child of a process with threads
    // must.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return NewError("fork failed");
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
    to_child_ = in[1];
    from_child_ = out[0];
    return {};
  }

  // The next line the peer writes, waiting at most `limit`.
  Result<NiceLine> Read(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return NiceLine::Parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(NewError("the libnice peer wrote nothing in time"));
      pollfd p{from_child_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(from_child_, buf, sizeof buf);
      if (n <= 0) return Fail(NewError("the libnice peer ended"));
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  Error Send(const NiceLine& line) {
    const std::string text = line.Write();
    if (write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return NewError("writing to the libnice peer failed");
    }
    return {};
  }

  // Closes its stdin (it then ends) and reaps it; killed when it lingers.
  void Stop() {
    if (pid_ <= 0) return;
    brindlex::test_support::FixtureGuard::Get().Forget(pid_);
    close(to_child_);
    close(from_child_);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
};

}  // namespace brindlex::ice::testing
