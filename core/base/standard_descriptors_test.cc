#include "core/base/standard_descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace brindlex {
namespace {

// In a child with the given descriptors closed: after the call each of 0-2
// is open, the closed ones on /dev/null, and a new file gets number 3 or
// above. The child's exit status says which check failed.
int RunWithClosed(std::initializer_list<int> closed) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct stat null_st {};
    if (::stat("/dev/null", &null_st) != 0) _exit(10);
    for (int fd : closed) ::close(fd);
    if (EnsureStandardDescriptors()) _exit(11);
    for (int fd : closed) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) _exit(20 + fd);
      if (st.st_rdev != null_st.st_rdev || !S_ISCHR(st.st_mode)) _exit(30 + fd);
    }
    const int file = ::open("/proc/self/stat", O_RDONLY);
    _exit(file >= 3 ? 0 : 40);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardDescriptorsTest, ClosedOnesAreOpenedOnDevNull) {
  const std::initializer_list<int> cases[] = {{}, {2}, {0}, {1, 2}, {0, 1, 2}, {0, 2}};
  for (const auto& closed : cases) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd);
    EXPECT_EQ(RunWithClosed(closed), 0) << "closed: " << name;
  }
}

}  // namespace
}  // namespace brindlex
