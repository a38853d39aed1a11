/*
 * Runs a program with its output on pipes, collects that output under a size limit and turns the
 * way the program ended into an error value. runBounded drives it: StartChild spawns the child,
 * then a poll loop feeds two boundedOutput sinks and kills the child's session when the time
 * budget ends or a sink overflows. The child is reaped after the loop, and an overflow outranks
 * its exit status. runCommand adds a fixed time budget and puts the tool's name and error output
 * into a failure.
 */
#include "core/selfupdate/run_command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace brindlex::selfupdate {

namespace {

constexpr std::chrono::seconds kCommandBudget{4};
// How long one wait for output lasts before the budget is looked at again.
constexpr int kCommandPollSliceMs = 50;

// Output that accepts a write only while the whole stays within budget.
struct boundedOutput {
  std::string bytes;
  bool over = false;

  // A chunk that would cross the limit is dropped whole, so bytes stays a prefix of the stream:
  // with 262140 bytes held, 4 more are taken, but 5 more set over and leave 262140. Once over is
  // set, later chunks are dropped even if they would fit.
  void Write(const char* data, size_t n) {
    if (over || bytes.size() + n > kMaxVerifierOutputBytes) {
      over = true;
      return;
    }
    bytes.append(data, n);
  }
};

std::string_view LastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

Error StartChild(const std::string& program, const std::vector<std::string>& args, Pipe& out, Pipe& err,
                 pid_t& pid, bool merge_output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoFailure("pipe", errno);
  // The caller's Pipe owns both ends from here on, so an early return below still closes them.
  out.read = fds[0], out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoFailure("pipe", errno);
  err.read = fds[0], err.write = fds[1];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  // With merge_output the child keeps no copy of err.write, which closes on exec, so the parent
  // soon reads end of file on that pipe.
  posix_spawn_file_actions_adddup2(&actions, merge_output ? out.write : err.write, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own, so that a kill reaches whatever the tool started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The error number comes back in rc, not in errno. The parent must close its write ends
  // afterwards, or its reads would never see end of file.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out.write), out.write = -1;
  ::close(err.write), err.write = -1;
  if (rc != 0) return ErrnoFailure("fork/exec " + program, rc);
  return {};
}

}  // namespace

boundedRun runBounded(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      Duration budget_duration, bool merge_output) {
  auto [budget, cancel] = Context::WithTimeout(ctx, budget_duration);
  boundedOutput out, err_out;
  Pipe out_pipe, err_pipe;
  pid_t pid = -1;
  Error run = StartChild(program, args, out_pipe, err_pipe, pid, merge_output);
  bool killed = false;
  if (!run) {
    struct Stream {
      int fd;
      boundedOutput* sink;
    } streams[] = {{out_pipe.read, &out}, {err_pipe.read, &err_out}};
    int open_streams = 2;
    while (open_streams > 0) {
      if (!killed && (budget.Done() || out.over || err_out.over)) {
        ::kill(-pid, SIGKILL);
        killed = true;
      }
      pollfd fds[2];
      for (int i = 0; i < 2; ++i) fds[i] = {streams[i].fd, POLLIN, 0};
      if (::poll(fds, 2, kCommandPollSliceMs) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        // A hang-up can arrive without POLLIN; the read that follows then returns 0 and retires
        // the stream.
        if (streams[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[65536];
        const ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          streams[i].sink->Write(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          // poll ignores a negative descriptor. The real one still belongs to its Pipe, which
          // closes it.
          streams[i].fd = -1;
          --open_streams;
        }
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out.over || err_out.over) {
      run = NewError("Desktop update verifier output exceeds budget");
    } else if (WIFSIGNALED(status)) {
      run = NewError(std::string("signal: ") + (WTERMSIG(status) == SIGKILL ? "killed" : strsignal(WTERMSIG(status))));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      run = NewError("exit status " + std::to_string(WEXITSTATUS(status)));
    }
  }
  // The child may exit 0 while something it started holds a pipe open past the deadline; killed
  // then still turns the result into a failure. Done is read before cancel, which would end the
  // budget itself.
  const Error cause = (killed || run) && budget.Done() ? budget.Cause() : Error();
  cancel(Error());
  return boundedRun{std::move(out.bytes), std::move(err_out.bytes), Join({run, cause})};
}

Result<std::string> runCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  boundedRun run = runBounded(ctx, program, args, kCommandBudget, false);
  if (!run.failure) return std::move(run.out);
  return Fail(WithCause("Desktop update verifier " + std::string(LastComponent(program)) + ": " +
                            run.failure.text() + ": " + run.err,
                        run.failure));
}

}  // namespace brindlex::selfupdate
