/*
 * Builds the failure values of the preview. One path starts from a system error number and keeps
 * it beside the kind; the others use a fixed kind and leave the number absent, so its presence
 * tells the two apart. The kind is a view that owns nothing, which works because the texts used
 * here are literals or constants that live as long as the process.
 */
#include "plugins/native_platform/file_preview/preview_error.h"

#include <cerrno>
#include <cstring>

namespace brindlex::file_preview {

std::string_view kind_for_errno(int errno_value) {
  // By symbolic name: the page's kinds must not depend on how this system
  // numbers its errors.
  switch (errno_value) {
    // Numbers that share a kind stay distinguishable through os_error: on Linux EPERM is 1 and
    // EACCES is 13.
    case EPERM:
    case EACCES:
      return "permission denied";
    case ENOENT:
      return "entity not found";
    case EINTR:
      return "operation interrupted";
    case E2BIG:
      return "argument list too long";
    case EDEADLK:
      return "deadlock";
    case ENOMEM:
      return "out of memory";
    case EBUSY:
      return "resource busy";
    case EEXIST:
      return "entity already exists";
    case EXDEV:
      return "cross-device link or rename";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case EINVAL:
      return kInvalidInput;
    case ETXTBSY:
      return "executable file busy";
    case EFBIG:
      return "file too large";
    case ENOSPC:
      return "no storage space";
    case ESPIPE:
      return "seek on unseekable file";
    case EROFS:
      return "read-only filesystem or storage medium";
    case EMLINK:
      return "too many links";
    case EPIPE:
      return "broken pipe";
    // EWOULDBLOCK has this same value on Linux, so a second case for it would not compile.
    case EAGAIN:
      return "operation would block";
    case EINPROGRESS:
      return "in progress";
    case EADDRINUSE:
      return "address in use";
    case EADDRNOTAVAIL:
      return "address not available";
    case ENETDOWN:
      return "network down";
    case ENETUNREACH:
      return "network unreachable";
    case ECONNABORTED:
      return "connection aborted";
    case ECONNRESET:
      return "connection reset";
    case ENOTCONN:
      return "not connected";
    case ETIMEDOUT:
      return "timed out";
    case ECONNREFUSED:
      return "connection refused";
    case ELOOP:
      return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ENAMETOOLONG:
      return "invalid filename";
    case EHOSTUNREACH:
      return "host unreachable";
    case ENOTEMPTY:
      return "directory not empty";
    case EDQUOT:
      return "quota exceeded";
    case ESTALE:
      return "stale network file handle";
    case ENOSYS:
    case EOPNOTSUPP:
      return "unsupported";
    // EIO, for one, ends here; its number still reaches the caller through os_failure.
    default:
      return "uncategorized error";
  }
}

// With ENOENT, "open" and "/x" this gives the kind "entity not found", the number 2 and, in the C
// locale, the message "open /x: No such file or directory". The number comes in by value, so the
// string work here cannot disturb it.
PreviewError os_failure(int errno_value, std::string_view op, std::string_view path) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += std::strerror(errno_value);
  return PreviewError{kind_for_errno(errno_value), errno_value, std::move(message)};
}

PreviewError invalid() { return PreviewError{kInvalidInput, std::nullopt, "invalid workspace preview input"}; }

PreviewError other_error(std::string message) { return PreviewError{kOtherError, std::nullopt, std::move(message)}; }

}  // namespace brindlex::file_preview
