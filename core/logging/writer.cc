/*
 * Delivers log lines to a descriptor or to two writers in turn, and ends a line at its first
 * failure.
 */
#include "core/logging/writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace brindlex::logging {

const Error& ErrShortWrite() {
  // Allocated once and never destroyed, so the reference stays valid even for threads still
  // running at exit.
  static const Error& err = *new Error(NewError("short write"));
  return err;
}

WriteResult WriteAllToFd(int fd, std::string_view bytes, std::string_view path) {
  WriteResult result;
  while (result.count < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + result.count, bytes.size() - result.count);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = ErrnoFailure("write", errno, std::string(path));
      return result;
    }
    // A zero count makes no progress, and repeating the call could loop forever.
    if (n == 0) {
      result.error = ErrShortWrite();
      return result;
    }
    result.count += static_cast<size_t>(n);
  }
  return result;
}

WriteResult FdWriter::Write(std::string_view bytes) { return WriteAllToFd(fd_, bytes, name_); }

WriteResult FanOutWriter::Write(std::string_view bytes) {
  for (LogWriter* w : {first_.get(), second_.get()}) {
    WriteResult r = w->Write(bytes);
    // The count comes from the writer that failed, whichever of the two it was.
    if (r.error) return r;
    if (r.count != bytes.size()) return {r.count, ErrShortWrite()};
  }
  return {bytes.size(), {}};
}

}  // namespace brindlex::logging
