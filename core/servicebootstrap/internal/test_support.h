// Helpers of this module's tests: a temporary folder, files and bundles in
// it, and running a function in a child process (optionally as the
// unprivileged user 65534, since root passes every permission check).
#pragma once

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace brindlex::servicebootstrap::testing {

inline constexpr uid_t kNobody = 65534;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "svcboot.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    // Traversable by the unprivileged child of some tests.
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes = "x") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A bundle that passes the installed-bundle rule.
inline void MakeServiceBundle(const std::string& bundle) {
  WriteFile(bundle + "/Contents/MacOS/Brindlex");
  WriteFile(bundle + "/Contents/Info.plist");
}

// Runs fn in a forked child and answers its exit code (fn's return value);
// with as_nobody the child first drops to uid and gid 65534 without groups.
inline int RunInChild(const std::function<int()>& fn, bool as_nobody = false) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                      ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      ::_exit(120);
    }
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace brindlex::servicebootstrap::testing
