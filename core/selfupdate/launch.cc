/*
 * Starts processes that run apart from this one. spawnDetached forks, arranges the child's
 * descriptors and learns of a failed exec through a close-on-exec pipe. launchViaLaunchServices
 * uses it to run the launcher with a filtered environment, then polls for the launcher's end while
 * draining its standard error. The launcher path is shared state behind a mutex and is copied out
 * before a run, so a change affects later runs only.
 */
#include "core/selfupdate/launch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "build_settings/update_tools.h"
#include "core/base/strings.h"
#include "core/base/tool_path.h"
#include "core/selfupdate/apply_if_idle.h"
#include "core/selfupdate/internal/record_fields.h"
#include "core/selfupdate/receipts.h"

extern char** environ;

namespace brindlex::selfupdate {

namespace {

using internal::Omit;

// The last underscore matters: a variable named just BRINDLEX_CLIENT_UPDATE does not match and is
// passed on.
constexpr std::string_view kUpdateVariablePrefix = "BRINDLEX_CLIENT_UPDATE_";
constexpr std::chrono::seconds kLauncherBudget{10};
constexpr size_t kMaxLauncherErrorBytes = 65536;
// Descriptors of a child are first moved above this, so that no source is
// overwritten by an earlier target.
constexpr int kSpawnScratchFd = 100;
constexpr int kLaunchPollSliceMs = 50;

// One field list serves both FieldReader and FieldWriter, so a field added here is read and
// written under the same name.
template <typename V, typename L>
void LaunchFields(V& v, L& l) {
  v("policy", l.policy);
  v("config_path", l.config_path);
  v("no_relaunch", l.no_relaunch, Omit::kEmpty);
}

std::string_view VariableName(std::string_view entry) {
  const size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::mutex& LauncherMu() {
  // Allocated once and not destroyed, so the mutex stays usable while other static objects are
  // torn down at exit.
  static auto* const mu = new std::mutex();
  return *mu;
}
std::string& Launcher() {
  static auto* const path = new std::string(ToolPath(kOpenTool));
  return *path;
}

// "exit status N" or "signal: NAME", as a process's end is reported.
Error ExitFailure(int status) {
  if (WIFEXITED(status)) {
    // Status 0 becomes the empty Error, which callers read as success.
    return WEXITSTATUS(status) == 0 ? Error() : NewError("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return NewError(std::string("signal: ") + (WTERMSIG(status) == SIGKILL ? "killed" : strsignal(WTERMSIG(status))));
  }
  return NewError("process ended abnormally");
}

}  // namespace

Error DecodeJson(const json::Value& v, launch& out) {
  json::ObjectReader r(v, "launch");
  internal::FieldReader reader(r);
  LaunchFields(reader, out);
  return r.Finish();
}

void WriteJson(json::Writer& w, const launch& l) {
  internal::FieldWriter writer(w);
  w.BeginObject();
  LaunchFields(writer, l);
  w.EndObject();
}

std::vector<std::string> updateEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // admit() in the manager takes a child id in the environment as a start within an update, so
    // an inherited one would mislead the new process.
    if (VariableName(*entry).starts_with(kUpdateVariablePrefix)) continue;
    env.emplace_back(*entry);
  }
  return env;
}

std::vector<std::string> launchServicesEnvironment() {
  std::vector<std::string> env;
  for (std::string& entry : updateEnvironment()) {
    const std::string_view name = VariableName(entry);
    if (name == "SSH_TTY" || name == "SSH_CLIENT" || name == "SSH_CONNECTION" || name == "XPC_SERVICE_NAME") continue;
    // name is a view into entry and must not be used after this move.
    env.push_back(std::move(entry));
  }
  return env;
}

bool shouldLaunchViaLaunchServices(std::string_view bundle, const Policy& policy) {
  if (!policy.test_root.empty()) return false;
  const char* direct = std::getenv(kRelaunchDirectVariable);
  if (direct != nullptr && std::string_view(direct) == "1") return false;
  return isApplicationsBundle(bundle);
}

std::vector<std::string> buildLaunchServicesArgs(std::string_view bundle, std::string_view id, std::string_view role,
                                                 std::string_view config_path) {
  std::vector<std::string> args = {"-n", "-a", std::string(bundle)};
  if (!id.empty()) {
    args.insert(args.end(), {"--env", std::string(kChildIdVariable) + "=" + std::string(id), "--env",
                             std::string(kChildRoleVariable) + "=" + std::string(role)});
  }
  // This pair goes last because open hands whatever follows --args to the application.
  if (!config_path.empty()) args.insert(args.end(), {"--args", "--config", std::string(config_path)});
  return args;
}

Result<pid_t> spawnDetached(const spawnRequest& request) {
  // The pointer arrays are built before the fork because allocating memory is not
  // async-signal-safe in the child. They point into request's strings, which therefore have to
  // stay unchanged until the fork.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : request.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return Fail(ErrnoFailure("open", errno, "/dev/null"));
  // A successful exec closes the child's write end, so the parent reads end of file with no bytes;
  // a failure arrives as two ints.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(null_fd);
    return Fail(ErrnoFailure("pipe", saved));
  }
  const int count = static_cast<int>(request.fds.size());
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    int moved[16];
    int step = 0;
    auto fail = [&](int err) {
      const int reason[2] = {step, err};  // one write, so the reader sees both or nothing
      (void)!::write(report[1], reason, sizeof reason);
      ::_exit(127);
    };
    // moved has 16 slots, so a longer list is refused before the loop could write past it.
    if (count > 16) fail(EINVAL);
    // The child becomes leader of its own process group as well, which lets
    // launchViaLaunchServices kill the group by the negative pid.
    if (::setsid() < 0) fail(errno);
    step = 1;
    // With fds {1, 0}, a direct copy of 1 onto 0 would destroy the old 0 before slot 1 is filled.
    // Hence two passes: first copy the sources out of the way, then place them.
    for (int i = 0; i < count; ++i) {
      const int source = request.fds[static_cast<size_t>(i)] < 0 ? null_fd : request.fds[static_cast<size_t>(i)];
      moved[i] = ::fcntl(source, F_DUPFD_CLOEXEC, kSpawnScratchFd);
      if (moved[i] < 0) fail(errno);
    }
    step = 2;
    for (int i = 0; i < count; ++i) {
      // dup2 clears close-on-exec on the target, so the placed descriptors survive the exec while
      // the scratch copies do not.
      if (::dup2(moved[i], i) < 0) fail(errno);
    }
    // Everything else this process had open stays behind at the exec.
    if (::close_range(static_cast<unsigned>(count), ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
    // The report pipe has only been marked close-on-exec, not closed, so a failed exec can still
    // be told through it.
    step = 3;
    ::execve(request.program.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  // Saved first, since the closes below may change errno.
  const int fork_errno = errno;
  ::close(report[1]);
  ::close(null_fd);
  if (pid < 0) {
    ::close(report[0]);
    return Fail(ErrnoFailure("fork/exec " + request.program, fork_errno));
  }
  int reported[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof reported) {
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(reported) + got, sizeof reported - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(report[0]);
  // Any bytes mean the child gave up and exits with 127. It is reaped here so that no zombie
  // stays; after a successful start, reaping is left to the caller.
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(ErrnoFailure("fork/exec " + request.program, reported[1]));
  }
  return pid;
}

Error launchViaLaunchServices(const Context& ctx, std::string_view bundle, std::string_view id, std::string_view role,
                              const launch& record) {
  std::string program;
  {
    std::lock_guard<std::mutex> lock(LauncherMu());
    program = Launcher();
  }
  auto [budget, cancel] = Context::WithTimeout(ctx, kLauncherBudget);
  auto run = [&]() -> std::pair<Error, std::string> {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {ErrnoFailure("pipe", errno), ""};
    // Input and output go to the null device and only standard error is collected. The parent
    // closes its own write end straight afterwards, or the stream could not reach its end.
    Result<pid_t> pid = spawnDetached(spawnRequest{
        .program = program,
        .args = buildLaunchServicesArgs(bundle, id, role, record.config_path),
        .env = launchServicesEnvironment(),
        .fds = {-1, -1, err_pipe[1]},
    });
    ::close(err_pipe[1]);
    if (!pid) {
      ::close(err_pipe[0]);
      return {pid.error(), ""};
    }
    // The launched application may keep the error stream open (it can be
    // its standard error), so the launcher's end, not the stream's, ends the
    // run; the stream is drained without blocking meanwhile.
    ::fcntl(err_pipe[0], F_SETFL, ::fcntl(err_pipe[0], F_GETFL) | O_NONBLOCK);
    std::string collected;
    bool ended = false;  // every writer of the stream has closed it
    auto drain = [&] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0) {
        // Text past the limit is still read and dropped, so a talkative launcher does not block on
        // a full pipe. The size is tested before the append, so at most 65535 + 4096 = 69631 bytes
        // are kept.
        if (collected.size() < kMaxLauncherErrorBytes) collected.append(buffer, static_cast<size_t>(n));
      }
      if (n == 0) ended = true;
    };
    bool killed = false;
    int status = 0;
    for (;;) {
      // WNOHANG returns 0 while the launcher runs, which keeps the loop free to watch the budget.
      // After the kill the wait may block.
      const pid_t done = ::waitpid(*pid, &status, killed ? 0 : WNOHANG);
      if (done == *pid || (done < 0 && errno != EINTR)) break;
      if (killed) continue;
      if (budget.Done()) {
        ::kill(-*pid, SIGKILL);
        killed = true;
        continue;
      }
      // At end of stream poll would return at once and the loop would spin, so the pause comes
      // from the budget instead.
      if (ended) {
        budget.WaitFor(std::chrono::milliseconds(kLaunchPollSliceMs));
        continue;
      }
      pollfd p{err_pipe[0], POLLIN, 0};
      if (::poll(&p, 1, kLaunchPollSliceMs) > 0) drain();
    }
    // Picks up what was written between the last poll and the exit. The descriptor is
    // non-blocking, so an application still holding the stream cannot stall this.
    drain();
    ::close(err_pipe[0]);
    Error failure = ExitFailure(status);
    // A launcher that exits with 0 just before the signal leaves failure empty; the kill is then
    // named in its place, so a spent budget still counts as a failure.
    if (killed) failure = Join({failure ? failure : NewError("signal: killed"), budget.Cause()});
    return {failure, collected};
  };
  auto [failure, collected] = run();
  cancel(Error());
  if (!failure) return {};
  const std::string text(TrimAsciiSpace(collected));
  if (text.empty()) return WithCause("launch Desktop via LaunchServices: " + failure.text(), failure);
  return WithCause("launch Desktop via LaunchServices: " + failure.text() + ": " + text, failure);
}

Error closeHelperDescriptorsOnExec() {
  for (int fd = 3; fd <= 6; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // A descriptor in the range that is not open makes F_GETFD fail with EBADF, so the helper must
    // have been given all four.
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
      return ErrnoFailure("fcntl descriptor " + std::to_string(fd), errno);
    }
  }
  return {};
}

void setLauncherForTesting(std::string path) {
  std::lock_guard<std::mutex> lock(LauncherMu());
  Launcher() = std::move(path);
}

}  // namespace brindlex::selfupdate
