// A guard that stops a test's fixtures however the test process ends.
//
// The first use starts a guard process that holds the read end of a pipe; only
// the test process holds the write end (close-on-exec, so the servers it
// starts never inherit it). The guard learns which process groups to stop and
// which clean-up commands to run; when the pipe closes, because the test
// returned, crashed or was killed with SIGKILL, it sends SIGTERM to each
// group still there, SIGKILL to what is left after 400 ms, and then runs the
// clean-up commands (deleting namespaces, removing folders). A parent-death
// signal would fire when the thread that started a server ends, which is too
// early for servers started from worker threads; the pipe closes only with
// the process.
//
// Each fixture process is the leader of a process group of its own
// (`EnterOwnGroup` in a forked child, `SpawnInOwnGroup` for posix_spawn), so
// that what it starts in turn goes with it. A fixture stopped by its test is
// forgotten, and a clean-up the test did itself is cancelled, so that the
// guard never acts on a process identifier or a name that has been reused.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace brindlex::test_support {

class FixtureGuard {
 public:
  // The guard of this process, started on first use. Thread-safe. A forked
  // child that starts fixtures of its own gets a guard of its own, which
  // acts when the child ends.
  static FixtureGuard& Get() {
    static std::mutex mu;
    static FixtureGuard* guard = nullptr;  // never destroyed
    std::lock_guard lock(mu);
    if (guard == nullptr || guard->owner_ != getpid()) guard = new FixtureGuard();
    return *guard;
  }

  // In a forked child before its exec: makes the child the leader of a
  // process group of its own. Async-signal-safe.
  static void EnterOwnGroup() { setpgid(0, 0); }

  // In the parent after the fork: the child leads its own group (set here
  // too, whichever of the two runs first) and is watched.
  void Adopt(pid_t pid) {
    if (pid <= 0) return;
    setpgid(pid, pid);
    Watch(pid);
  }
  // Stops the group led by pgid when the test process ends.
  void Watch(pid_t pgid) {
    if (pgid > 0) Send("K " + std::to_string(pgid));
  }
  // The test stopped and reaped pgid itself.
  void Forget(pid_t pgid) {
    if (pgid > 0) Send("k " + std::to_string(pgid));
  }

  // Runs argv (its program found on PATH now) after the fixtures are
  // stopped, unless cancelled; returns the clean-up's identifier.
  int AtExit(const std::vector<std::string>& argv) {
    if (argv.empty()) return 0;
    const int id = ++next_id_;
    std::string line = "X " + std::to_string(id);
    std::vector<std::string> resolved = argv;
    resolved[0] = FindProgram(argv[0]);
    for (const auto& a : resolved) line += "\t" + a;
    Send(line);
    return id;
  }
  void Cancel(int id) {
    if (id > 0) Send("x " + std::to_string(id));
  }

  // Makes the scratch folder /tmp/bx-<pid>-<name>-XXXXXX, removed by the
  // guard unless the test cancels *cleanup after removing it; the process
  // identifier in the name lets a later run recognise one left behind when
  // even the guard could not act. Empty on failure, with errno set.
  std::string ScratchDir(const std::string& name, int* cleanup) {
    std::string pattern = "/tmp/bx-" + std::to_string(getpid()) + "-" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return {};
    *cleanup = AtExit({"rm", "-rf", pattern});
    return pattern;
  }

  // posix_spawnp with the child in a group of its own, watched.
  int SpawnInOwnGroup(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                      posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    posix_spawnattr_t own;
    posix_spawnattr_t* use = attr;
    if (use == nullptr) {
      posix_spawnattr_init(&own);
      use = &own;
    }
    short flags = 0;
    posix_spawnattr_getflags(use, &flags);
    posix_spawnattr_setflags(use, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
    posix_spawnattr_setpgroup(use, 0);
    const int rc = posix_spawnp(pid, file, actions, use, argv, envp);
    if (use == &own) posix_spawnattr_destroy(&own);
    if (rc == 0) Watch(*pid);
    return rc;
  }

  // The descriptor the guard reads; a test that forks a child which does not
  // exec closes it there, or the guard would wait for that child too.
  int write_fd() const { return write_fd_; }

 private:
  FixtureGuard() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The guard leaves the test's process tree through an intermediate that
    // exits at once: ctest stops a test that overran its time by killing
    // every descendant of it, and the guard must outlive the test.
    const pid_t pid = fork();
    if (pid == 0) {
      if (fork() == 0) Run(fds[0]);  // never returns
      _exit(0);
    }
    close(fds[0]);
    if (pid < 0) {
      close(fds[1]);
      return;
    }
    waitpid(pid, nullptr, 0);
    write_fd_ = fds[1];
  }

  void Send(const std::string& line) {
    if (write_fd_ < 0) return;
    const std::string message = line + "\n";
    // One write of less than PIPE_BUF bytes is never interleaved with
    // another thread's.
    std::lock_guard lock(mu_);
    ssize_t n;
    do {
      n = write(write_fd_, message.data(), message.size());
    } while (n < 0 && errno == EINTR);
  }

  static std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      const std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return name;
  }

  // The guard itself: a child of a process that may have threads, so it
  // makes only async-signal-safe calls (no allocation) and keeps its table on
  // its stack.
  [[noreturn]] static void Run(int read_fd) {
    setpgid(0, 0);  // out of the test's group: a signal to the group spares it
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaction(sig, &ignore, nullptr);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(read_fd, 3);
    for (int fd : {0, 1, 2}) dup2(null_fd, fd);
    close_range(4, ~0U, 0);
    read_fd = 3;

    constexpr int kMaxGroups = 512;
    constexpr int kMaxCleanups = 256;
    constexpr size_t kLineMax = 4096;
    pid_t groups[kMaxGroups];
    int group_count = 0;
    struct Cleanup {
      int id;
      size_t offset;  // into text
      size_t length;
    };
    Cleanup cleanups[kMaxCleanups];
    int cleanup_count = 0;
    char text[64 * 1024];
    size_t text_used = 0;
    char line[kLineMax];
    size_t line_len = 0;
    char buf[4096];

    auto number = [](const char* s) {
      long v = 0;
      while (*s == ' ') ++s;
      while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
      return v;
    };
    auto handle = [&](const char* l, size_t n) {
      if (n < 2) return;
      const long value = number(l + 1);
      switch (l[0]) {
        case 'K':
          if (group_count < kMaxGroups) groups[group_count++] = static_cast<pid_t>(value);
          break;
        case 'k':
          for (int i = 0; i < group_count; ++i) {
            if (groups[i] == value) groups[i] = 0;
          }
          break;
        case 'X': {
          const char* tab = static_cast<const char*>(memchr(l, '\t', n));
          if (tab == nullptr || cleanup_count >= kMaxCleanups) break;
          const size_t len = n - static_cast<size_t>(tab + 1 - l);
          if (text_used + len + 1 > sizeof text) break;
          memcpy(text + text_used, tab + 1, len);
          text[text_used + len] = '\0';
          cleanups[cleanup_count++] = {static_cast<int>(value), text_used, len};
          text_used += len + 1;
          break;
        }
        case 'x':
          for (int i = 0; i < cleanup_count; ++i) {
            if (cleanups[i].id == value) cleanups[i].id = 0;
          }
          break;
        default:
          break;
      }
    };
    for (;;) {
      const ssize_t n = read(read_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
          handle(line, line_len);
          line_len = 0;
        } else if (line_len + 1 < kLineMax) {
          line[line_len++] = buf[i];
          line[line_len] = '\0';
        }
      }
    }

    // A process counts as gone once it has exited, even before whoever
    // inherited it has reaped it.
    auto alive = [](pid_t pid) {
      char path[64] = "/proc/";
      char digits[16];
      int d = 0;
      for (long v = pid; v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
      size_t p = strlen(path);
      while (d > 0) path[p++] = digits[--d];
      memcpy(path + p, "/stat", 6);
      const int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      char stat[512];
      const ssize_t n = read(fd, stat, sizeof stat - 1);
      close(fd);
      if (n <= 0) return false;
      stat[n] = '\0';
      const char* paren = strrchr(stat, ')');
      return paren != nullptr && paren[1] == ' ' && paren[2] != 'Z' && paren[2] != 'X';
    };
    auto any_alive = [&] {
      for (int i = 0; i < group_count; ++i) {
        if (groups[i] > 0 && alive(groups[i])) return true;
      }
      return false;
    };
    auto signal_all = [&](int sig) {
      for (int i = 0; i < group_count; ++i) {
        if (groups[i] <= 0) continue;
        kill(-groups[i], sig);
        kill(groups[i], sig);
      }
    };
    auto nap_ms = [](long ms) {
      struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
      while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
    };
    if (group_count > 0) {
      signal_all(SIGTERM);
      for (int i = 0; i < 40 && any_alive(); ++i) nap_ms(10);
      // Members of a group may outlive its leader: the group gets SIGKILL
      // either way.
      signal_all(SIGKILL);
      for (int i = 0; i < 40 && any_alive(); ++i) nap_ms(10);
    }
    for (int i = cleanup_count - 1; i >= 0; --i) {
      if (cleanups[i].id == 0) continue;
      char* args[64];
      int argc = 0;
      char* s = text + cleanups[i].offset;
      args[argc++] = s;
      for (char* c = s; *c != '\0' && argc < 63; ++c) {
        if (*c == '\t') {
          *c = '\0';
          args[argc++] = c + 1;
        }
      }
      args[argc] = nullptr;
      const pid_t child = fork();
      if (child == 0) {
        execv(args[0], args);
        _exit(127);
      }
      if (child > 0) {
        // Bounded: a clean-up that hangs is killed after 2 s.
        int status = 0;
        int waited = 0;
        while (waitpid(child, &status, WNOHANG) == 0 && waited < 200) {
          nap_ms(10);
          ++waited;
        }
        if (waited >= 200) {
          kill(child, SIGKILL);
          waitpid(child, &status, 0);
        }
      }
    }
    _exit(0);
  }

  pid_t owner_ = getpid();
  int write_fd_ = -1;
  std::atomic<int> next_id_{0};
  std::mutex mu_;
};

}  // namespace brindlex::test_support
