/*
 * Polls for network changes by reducing the active interfaces and the default route to one
 * reference string and comparing it with the previous one. The watch loop calls the fingerprint
 * function it is given; turnNetworkFingerprint lists the interfaces and runs the route tool as a
 * child process with bounded time and output. A failed interface listing skips that turn, while a
 * failed route lookup only changes which parts go into the reference.
 */
#include "core/nativep2p/turn_network_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "build_settings/nativep2p_tools.h"
#include "core/base/strings.h"
#include "core/base/tool_path.h"
#include "core/nativep2p/service_reference.h"
#include "core/net/interfaces.h"

extern char** environ;

namespace brindlex::nativep2p {

namespace {

constexpr size_t kMaxRouteOutputBytes = 65536;
constexpr int kRoutePollSliceMs = 20;

enum class routeRun { kFailedToRun, kUnsuccessful, kSucceeded };

// Runs tool "-n get default" with no input and no error stream, collecting
// its output; the process group is killed when limit or ctx ends.
routeRun runRouteTool(const Context& ctx, const std::string& tool, std::string& out) {
  // The shorter of the caller's context and the route limit ends the run.
  auto [limited, cancel] = Context::WithTimeout(ctx, kTURNRouteLimit);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return routeRun::kFailedToRun;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session makes the child the leader of its own process group, so the kill of -pid below
  // also reaches processes it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> args = {tool, "-n", "get", "default"};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, tool.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    cancel(Error());
    return routeRun::kFailedToRun;
  }
  bool killed = false, overflow = false;
  for (;;) {
    // After the kill the loop keeps reading until end of file, and killed prevents a second
    // signal. The short poll slice lets a silent tool be stopped about 20 ms after its limit.
    if (!killed && (limited.Done() || overflow)) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    pollfd fd{fds[0], POLLIN, 0};
    if (::poll(&fd, 1, kRoutePollSliceMs) < 0 && errno != EINTR) break;
    if (!(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Exactly 65536 bytes are still accepted. One more discards the chunk and makes the whole run
    // count as failed.
    if (out.size() + static_cast<size_t>(n) > kMaxRouteOutputBytes) overflow = true;
    else out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  cancel(Error());
  if (overflow) return routeRun::kFailedToRun;
  // A run stopped by its limit counts as unsuccessful, just like a non-zero exit, so the caller
  // reads both as having no default route.
  if (killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return routeRun::kUnsuccessful;
  return routeRun::kSucceeded;
}

}  // namespace

// Keeps the two kinds of line in output order, trimmed: "  interface: en0" becomes "interface:
// en0". A last line without a newline is read too.
std::vector<std::string> darwinTURNRoute(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    const std::string_view line = TrimSpace(output.substr(0, end));
    if (line.starts_with("gateway:") || line.starts_with("interface:")) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> defaultTURNRouteWith(const Context& ctx, const std::string& tool) {
  std::string out;
  switch (runRouteTool(ctx, tool, out)) {
    case routeRun::kFailedToRun:
      // Adds nothing to the fingerprint, which differs from "no-default", so moving between the
      // two counts as a change.
      return {};
    case routeRun::kUnsuccessful:
      return {"no-default"};
    case routeRun::kSucceeded:
      break;
  }
  return darwinTURNRoute(out);
}

std::vector<std::string> defaultTURNRoute(const Context& ctx) {
  return defaultTURNRouteWith(ctx, ToolPath(kRouteTool));
}

Result<std::string> turnNetworkFingerprint(const Context& ctx) {
  Result<std::vector<net::Interface>> interfaces = net::ListInterfaces();
  if (!interfaces) return Fail(interfaces.error());
  std::vector<std::string> parts = {"network"};
  for (const net::Interface& link : *interfaces) {
    if (!link.Has(net::kFlagUp) || link.Has(net::kFlagLoopback)) continue;
    parts.push_back(link.name);
    for (const net::IPNet& address : link.addrs) parts.push_back(link.name + "=" + address.String());
  }
  for (std::string& part : defaultTURNRoute(ctx)) parts.push_back(std::move(part));
  // Sorting keeps a mere change in listing order from looking like a network change.
  std::sort(parts.begin(), parts.end());
  return stableReference(parts);
}

void watchTURNNetwork(const Context& ctx, Duration period, const std::function<bool()>& online,
                      const std::function<void()>& changed,
                      const std::function<Result<std::string>(const Context&)>& fingerprint) {
  std::string last;
  while (!ctx.WaitFor(period)) {
    if (!online()) continue;
    Result<std::string> current = fingerprint(ctx);
    if (!current) continue;
    // For fingerprints one, one, two, two this reports once, at the third. An empty last means
    // none has been taken yet. Offline turns keep last, so a network that changes and returns
    // meanwhile is not reported.
    if (!last.empty() && *current != last) changed();
    last = std::move(*current);
  }
}

}  // namespace brindlex::nativep2p
