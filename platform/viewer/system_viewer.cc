#include "platform/viewer/system_viewer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace brindlex::viewer {

namespace {

// posix_spawn's attributes and file actions, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The error number of the first step that failed, 0 when all are set.
  int Prepare() {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    // Worker threads may block signals, and the application may ignore some;
    // the viewer starts as a fresh program would.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int err = posix_spawnattr_setsigmask(&attr_, &none)) return err;
    if (int err = posix_spawnattr_setsigdefault(&attr_, &all)) return err;
    if (int err = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) return err;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      if (int err = posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0)) return err;
    }
    return 0;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

}  // namespace

bool ViewerExit::accepted() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

Result<ViewerExit> GioViewer::Open(const std::string& path) const {
  SpawnSetup setup;
  if (int err = setup.Prepare()) return Fail(ErrnoFailure("spawn", err, program_));

  // An argument vector, never a command line: the path reaches the program
  // byte for byte whatever it contains.
  std::string arg0 = program_, arg1 = "open", arg2 = path;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = 0;
  if (int err = posix_spawn(&pid, program_.c_str(), setup.actions(), setup.attr(), argv, environ)) {
    return Fail(ErrnoFailure("spawn", err, program_));
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(ErrnoFailure("wait", errno, program_));
  }
  return ViewerExit{status};
}

}  // namespace brindlex::viewer
