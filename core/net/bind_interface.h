// Pinning a socket to one network interface, so its traffic leaves through
// that interface whatever the routing table prefers, and reading the pin back.
#pragma once

#include "core/base/error.h"
#include "core/net/conn.h"

namespace brindlex::net {

// Binds the socket to the interface with this index; index 0 does nothing.
// The index is checked first (a vanished interface fails with ENXIO), then
// set with SO_BINDTOIFINDEX (falling back to SO_BINDTODEVICE by name, ENODEV
// for a vanished one, on kernels without it). Needs CAP_NET_RAW only to
// change an existing binding. Errors wrap the system error.
Error BindToInterface(int fd, int index);
// The bound interface's index, 0 when the socket is not bound.
Result<int> BoundInterface(int fd);

// The same on a connection's socket, held open while it runs; fails with
// ErrClosedConn on a closed one.
Error BindToInterface(RawConn& conn, int index);
Result<int> BoundInterface(RawConn& conn);

// A ControlFunc that binds each new socket to the interface before it
// connects (for dialers and resolvers).
ControlFunc BindToInterfaceControl(int index);

}  // namespace brindlex::net
