/*
 * Pins a socket to an interface by index and reads that pin back, with a different error prefix
 * for a connection without a socket than for a failed read.
 */
#include "core/nativep2p/socket_binding.h"

#include "core/net/bind_interface.h"

namespace brindlex::nativep2p {

Error bindInterface(net::RawConn& conn, int index) {
  if (index == 0) return {};
  return net::BindToInterface(conn, index);
}

Result<int> observedBinding(net::Conn& conn) {
  auto* raw = dynamic_cast<net::RawConn*>(&conn);
  if (raw == nullptr) {
    return Fail(Wrap("observe native socket binding", NewError("connection exposes no socket")));
  }
  auto index = net::BoundInterface(*raw);
  if (!index) return Fail(Wrap("read native socket binding", index.error()));
  return *index;
}

}  // namespace brindlex::nativep2p
