// One STUN Binding exchange on a socket, for server-reflexive addresses.
#pragma once

#include <chrono>

#include "core/net/addr.h"
#include "core/net/conn.h"

namespace brindlex::stun {

// Sends a Binding request to server and returns the XOR-MAPPED-ADDRESS of
// the response carrying its transaction id. The request is retransmitted
// (same transaction id, doubling interval) until the timeout, or 7 times
// when the timeout is not positive; datagrams that are not STUN, carry
// another transaction id or a FINGERPRINT that does not match, or are longer
// than 1,280 bytes are skipped. A failed read (the deadline included)
// is returned; a response without a usable address fails with
// "failed to get XOR-MAPPED-ADDRESS response: <cause>". The socket's read
// deadline is cleared on return. Blocks; the caller owns the socket.
Result<net::Addr> GetXORMappedAddr(net::PacketConn& conn, const net::Addr& server, std::chrono::nanoseconds timeout);

}  // namespace brindlex::stun
