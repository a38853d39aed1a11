// The connection interfaces every layer of the network stack speaks: streams
// (Conn), datagram sockets (PacketConn), both at once for UDP (UDPConn),
// listeners, and access to the system socket under a connection (RawConn).
//
// Unless a class says otherwise: methods are thread-safe; one reader and one
// writer may work at the same time; Read/ReadFrom/Write block until done, the
// deadline passes (ErrDeadline) or Close (ErrClosedConn); Close wakes every
// blocked call promptly and a second Close fails with ErrClosedConn.
// Connections are shared: a layer holds a std::shared_ptr to the one below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/net/addr.h"
#include "core/net/deadline.h"

namespace brindlex::net {

// A byte stream, or a connected datagram socket (one datagram per call).
class Conn {
 public:
  virtual ~Conn() = default;
  // Some bytes (a stream) or one datagram; ErrEOF when the peer finished.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // All of data (a stream) or one datagram.
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual Error SetDeadline(Deadline deadline) = 0;
  virtual Error SetReadDeadline(Deadline deadline) = 0;
  virtual Error SetWriteDeadline(Deadline deadline) = 0;
};

struct Datagram {
  size_t size = 0;
  Addr from;
};

// Unconnected datagrams.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram and its sender; a datagram longer than buf is cut and
  // ErrShortBuffer returned.
  virtual Result<Datagram> ReadFrom(std::span<uint8_t> buf) = 0;
  virtual Result<size_t> WriteTo(std::span<const uint8_t> data, const Addr& to) = 0;
  // Writes every datagram of packets to the same address, in order, each
  // with the outcome WriteTo would give it; results[i] (results is as long
  // as packets) receives packets[i]'s. A socket may hand the whole batch to
  // the system at once; this one writes them one by one.
  virtual void WriteBatchTo(std::span<const std::span<const uint8_t>> packets, const Addr& to,
                            std::span<Result<size_t>> results) {
    for (size_t i = 0; i < packets.size() && i < results.size(); ++i) results[i] = WriteTo(packets[i], to);
  }
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Error SetDeadline(Deadline deadline) = 0;
  virtual Error SetReadDeadline(Deadline deadline) = 0;
  virtual Error SetWriteDeadline(Deadline deadline) = 0;
};

// A packet connection the process's one input thread can serve: instead of
// a thread blocked in ReadFrom, the caller is told when datagrams wait and
// takes them without blocking.
class WatchablePacketConn {
 public:
  virtual ~WatchablePacketConn() = default;
  // Calls on_ready on the input thread whenever a datagram waits, until
  // StopWatching or Close. Close does not wait: a call under way may finish
  // (its reads fail once closed), as a blocked ReadFrom would return. Fails
  // once closed or when a watch is already set.
  virtual Error WatchReadable(std::function<void()> on_ready) = 0;
  // Ends the watch, if any, and waits until on_ready is not running, unless
  // called from it: after this, nothing more is read for the watcher.
  virtual void StopWatching() = 0;
  // One waiting datagram, as ReadFrom, or nullopt when none waits; never
  // blocks.
  virtual Result<std::optional<Datagram>> TryReadFrom(std::span<uint8_t> buf) = 0;
  // Several waiting datagrams at once: the i-th goes into bufs[i] and is
  // described by out[i]. Returns how many were read (0 when none waits);
  // never blocks. A datagram longer than its buffer is cut to it and its
  // out[i].size is greater than the buffer, for the caller to drop. A
  // failure with nothing read is returned; one after some datagrams is left
  // for the next call. This default takes them one by one.
  virtual Result<size_t> TryReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<Datagram> out);
};

// The system socket under a connection, for options the interfaces above do
// not cover (binding to an interface, multicast membership).
class RawConn {
 public:
  virtual ~RawConn() = default;
  // Runs fn with the descriptor, which stays open until fn returns; fails
  // with ErrClosedConn once the connection is closed. fn must not close it.
  virtual Error Control(const std::function<Error(int fd)>& fn) = 0;
};

// A UDP socket: packet operations, plus Read/Write against the connected peer
// (RemoteAddr is an invalid address while unconnected).
class UDPConn : public Conn, public PacketConn, public RawConn {
 public:
  Error Close() override = 0;
  Addr LocalAddr() const override = 0;
  Error SetDeadline(Deadline deadline) override = 0;
  Error SetReadDeadline(Deadline deadline) override = 0;
  Error SetWriteDeadline(Deadline deadline) override = 0;
};

// A TCP connection.
class TCPConn : public Conn, public RawConn {
 public:
  // Shuts down the sending side; reads go on.
  virtual Error CloseWrite() = 0;
};

// Accepts stream connections; Close wakes a blocked Accept.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::shared_ptr<Conn>> Accept() = 0;
  virtual Error Close() = 0;
  virtual net::Addr LocalAddr() const = 0;
};

// Runs on a new socket after it is made and before it binds or connects (to
// bind it to an interface, set options). network is "udp4", "tcp6" and the
// like; address is the text of the address it will bind or connect to.
using ControlFunc = std::function<Error(std::string_view network, const std::string& address, int fd)>;

}  // namespace brindlex::net
