/*
 * Makes an outgoing TCP stream look like a packet socket. newActiveTCPConn reserves a local
 * address and starts a detached dial thread, which starts a second thread for reading once
 * connected and then becomes the writer itself. ReadFrom and WriteTo touch the two packet queues
 * and not the stream, so writes made during the dial wait in writeBuffer. closed_ stops both
 * loops, while Close also cancels the dial and closes the queues and the stream, so that a thread
 * is not left waiting on them.
 */
#include "core/ice/active_tcp.h"

#include <vector>

#include "core/base/thread.h"
#include "core/ice/tcp_framing.h"
#include "core/net/errors.h"

namespace brindlex::ice {

Result<net::Addr> getTCPAddrOnInterface(std::string_view address) {
  auto hostport = net::SplitHostPort(address);
  if (!hostport) return Fail(hostport.error());
  auto ip = net::IPAddr::Parse(hostport->first);
  if (!ip) return Fail(NewError("invalid address " + std::string(address)));
  auto port = net::ParsePort(hostport->second);
  if (!port) return Fail(port.error());
  // With port 0 the system picks a number, which LocalAddr shows while the listener is still open,
  // so it is read before Close.
  auto listener = net::ListenTCP("tcp", net::Addr::TCP(*ip, *port));
  if (!listener) return Fail(listener.error());
  net::Addr local = (*listener)->LocalAddr();
  (void)(*listener)->Close();
  if (local.protocol != net::Protocol::kTCP) return Fail(NewError("invalid address"));
  return local;
}

std::shared_ptr<activeTCPConn> newActiveTCPConn(const Context& ctx, std::string_view local_address,
                                                const net::Addr& remote, std::shared_ptr<net::LeveledLogger> log) {
  std::shared_ptr<activeTCPConn> conn(new activeTCPConn());
  conn->log_ = std::move(log);
  auto local = getTCPAddrOnInterface(local_address);
  // No thread is started on this path, so cancel_dial_ stays empty; Close tests for that.
  if (!local) {
    conn->closed_ = true;
    conn->log_->Infof("Failed to dial TCP address {}: {}", remote.String(), local.error().text());
    return conn;
  }
  {
    std::lock_guard lock(conn->mu_);
    conn->localAddr = *local;
  }
  // The dial context is a child of ctx, so the dial stops when either the caller's context or
  // Close ends it.
  auto [dial_ctx, cancel] = Context::WithCancel(ctx);
  conn->cancel_dial_ = cancel;
  // The captured shared pointer keeps the record alive for the detached thread after the caller
  // has dropped its own.
  StartNamedThread("ice-tcp-dial", [conn, dial_ctx, local = *local, remote] {
    conn->DialAndWrite(dial_ctx, local, remote);
  }).detach();
  return conn;
}

void activeTCPConn::DialAndWrite(Context ctx, net::Addr local, net::Addr remote) {
  auto dialed = net::DialTCP(ctx, "tcp", local, remote);
  if (!dialed) {
    log_->Infof("Failed to dial TCP address {}: {}", remote.String(), dialed.error().text());
    closed_ = true;
    return;
  }
  std::shared_ptr<net::TCPSocket> stream = *dialed;
  {
    std::lock_guard lock(mu_);
    conn = stream;
    remoteAddr = stream->RemoteAddr();
  }
  if (closed_) (void)stream->Close();  // Close ran before the stream was stored
  auto self = shared_from_this();
  StartNamedThread("ice-tcp-read", [self, stream] { self->ReadFrames(stream); }).detach();

  std::vector<uint8_t> buf(kFrameBufferBytes);
  while (!closed_) {
    auto n = writeBuffer.Read(buf);
    if (!n) {
      log_->Infof("Failed to read from buffer: {}", n.error().text());
      break;
    }
    auto written = writeStreamingPacket(*stream, std::span<const uint8_t>(buf.data(), *n));
    if (!written) {
      log_->Infof("Failed to write streaming packet: {}", written.error().text());
      break;
    }
  }
  // Close may have closed the stream first, which is a normal end and not logged.
  if (Error err = stream->Close(); err && !Is(err, net::ErrClosedConn())) {
    log_->Infof("Failed to close connection: {}", err.text());
  }
  closed_ = true;
}

void activeTCPConn::ReadFrames(std::shared_ptr<net::TCPSocket> stream) {
  std::vector<uint8_t> buf(kFrameBufferBytes);
  while (!closed_) {
    auto n = readStreamingPacket(*stream, buf);
    if (!n) {
      log_->Infof("Failed to read streaming packet: {}", n.error().text());
      return;
    }
    // A frame of length 0 is queued too and reaches ReadFrom as an empty packet.
    if (auto queued = readBuffer.Write(std::span<const uint8_t>(buf.data(), *n)); !queued) {
      log_->Infof("Failed to write to buffer: {}", queued.error().text());
      return;
    }
  }
}

// Hands out a counted reference, so callers use the stream without holding mu_ and it outlives
// their call.
std::shared_ptr<net::TCPSocket> activeTCPConn::stream() const {
  std::lock_guard lock(mu_);
  return conn;
}

Result<net::Datagram> activeTCPConn::ReadFrom(std::span<uint8_t> buf) {
  if (closed_) return Fail(net::ErrClosedPipe());
  auto n = readBuffer.Read(buf);
  if (!n) return Fail(n.error());
  return net::Datagram{*n, RemoteAddr()};
}

Result<size_t> activeTCPConn::WriteTo(std::span<const uint8_t> data, const net::Addr&) {
  if (closed_) return Fail(net::ErrClosedPipe());
  return writeBuffer.Write(data);
}

// closed_ is set before the stream is looked up, while DialAndWrite stores the stream before
// testing closed_. Whichever runs first, at least one of them sees the other's change and closes
// the stream.
Error activeTCPConn::Close() {
  closed_ = true;
  if (cancel_dial_) cancel_dial_({});
  readBuffer.Close();
  writeBuffer.Close();
  if (auto s = stream()) (void)s->Close();
  return {};
}

net::Addr activeTCPConn::LocalAddr() const {
  std::lock_guard lock(mu_);
  return localAddr.value_or(net::Addr{net::Protocol::kTCP, {}, 0});
}

net::Addr activeTCPConn::RemoteAddr() const {
  std::lock_guard lock(mu_);
  return remoteAddr.value_or(net::Addr{net::Protocol::kTCP, {}, 0});
}

// The member pointer selects which of the three setters runs; the stream is null until the dial
// has stored it.
Error activeTCPConn::ApplyDeadline(Error (net::TCPSocket::*set)(net::Deadline), net::Deadline deadline) {
  auto s = stream();
  if (closed_ || !s) return ErrEOF();
  return ((*s).*set)(deadline);
}

Error activeTCPConn::SetDeadline(net::Deadline d) { return ApplyDeadline(&net::TCPSocket::SetDeadline, d); }
Error activeTCPConn::SetReadDeadline(net::Deadline d) { return ApplyDeadline(&net::TCPSocket::SetReadDeadline, d); }
Error activeTCPConn::SetWriteDeadline(net::Deadline d) { return ApplyDeadline(&net::TCPSocket::SetWriteDeadline, d); }

}  // namespace brindlex::ice
