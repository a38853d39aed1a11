// Pinning a socket to a service's interface, and reading the pin back for
// the path capture.
#pragma once

#include "core/base/error.h"
#include "core/net/conn.h"

namespace brindlex::nativep2p {

// Binds the socket to the interface index (0 binds nothing and makes no
// system call). A vanished interface fails with ENXIO or ENODEV.
Error bindInterface(net::RawConn& conn, int index);

// The interface index the connection's socket is bound to, 0 when unbound.
// Fails with "observe native socket binding: ..." when the connection has no
// socket and "read native socket binding: ..." when the read fails.
Result<int> observedBinding(net::Conn& conn);

}  // namespace brindlex::nativep2p
