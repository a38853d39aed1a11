/*
 * Pins a socket to an interface and reads the pin back, trying the option that takes an index
 * first and the one that takes a name when the kernel answers ENOPROTOOPT. The descriptor versions
 * do the work; the others run them on a descriptor lent by a connection or passed to a
 * ControlFunc.
 */
#include "core/net/bind_interface.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace brindlex::net {

Error BindToInterface(int fd, int index) {
  if (index == 0) return {};
  char name[IF_NAMESIZE] = {};
  // Proves that the interface exists and also fills name for the fallback below.
  if (index < 0 || if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
    // A negative index skips the lookup, so errno would be stale; ENXIO is given instead.
    return Wrap("bind to interface", ErrnoFailure("if_indextoname", index < 0 ? ENXIO : errno));
  }
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) return {};
  if (errno != ENOPROTOOPT) return Wrap("bind to interface", ErrnoFailure("setsockopt SO_BINDTOIFINDEX", errno));
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(strlen(name))) == 0) return {};
  return Wrap("bind to interface", ErrnoFailure("setsockopt SO_BINDTODEVICE", errno));
}

Result<int> BoundInterface(int fd) {
  int index = 0;
  socklen_t len = sizeof index;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len) == 0) return index;
  if (errno != ENOPROTOOPT) return Fail(Wrap("read interface binding", ErrnoFailure("getsockopt SO_BINDTOIFINDEX", errno)));
  char name[IF_NAMESIZE + 1] = {};
  len = sizeof name;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) {
    return Fail(Wrap("read interface binding", ErrnoFailure("getsockopt SO_BINDTODEVICE", errno)));
  }
  if (len == 0 || name[0] == '\0') return 0;
  const unsigned found = if_nametoindex(name);
  if (found == 0) return Fail(Wrap("read interface binding", ErrnoFailure("if_nametoindex", errno)));
  return static_cast<int>(found);
}

Error BindToInterface(RawConn& conn, int index) {
  if (index == 0) return {};
  return conn.Control([index](int fd) { return BindToInterface(fd, index); });
}

Result<int> BoundInterface(RawConn& conn) {
  Result<int> index = 0;
  Error err = conn.Control([&](int fd) {
    index = BoundInterface(fd);
    // The outcome of the read travels in index, so err reports only a failure of Control itself.
    return Error();
  });
  if (err) return Fail(err);
  return index;
}

ControlFunc BindToInterfaceControl(int index) {
  return [index](std::string_view, const std::string&, int fd) { return BindToInterface(fd, index); };
}

}  // namespace brindlex::net
