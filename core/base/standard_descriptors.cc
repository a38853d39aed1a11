#include "core/base/standard_descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace brindlex {

Error EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open answers the lowest free number, which is fd itself here because
    // every lower one is open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return ErrnoFailure("open", errno, "/dev/null");
    if (opened != fd) {
      const int moved = ::dup2(opened, fd);
      const int saved = errno;
      ::close(opened);
      if (moved < 0) return ErrnoFailure("dup2", saved, "/dev/null");
    }
  }
  return {};
}

}  // namespace brindlex
