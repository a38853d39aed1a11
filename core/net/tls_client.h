// TLS over a stream and DTLS over a connected datagram socket, client side, on
// OpenSSL: SNI, verification of the server's certificate chain and name
// against the system roots or an injected trust store, TLS/DTLS 1.2 minimum,
// and a handshake bounded by a Context.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/net/conn.h"

namespace brindlex::net {

struct TLSConfig {
  // The name sent as SNI and checked against the certificate; an IP literal
  // is checked against the certificate's IP addresses and sends no SNI.
  std::string server_name;
  // PEM certificates to trust instead of the system's roots; empty: system.
  std::string root_ca_pem;
  // Accept any certificate (TURN servers configured so); nothing is checked.
  bool insecure_skip_verify = false;
};

// A client connection after its handshake. Read and Write follow conn.h:
// one reader and one writer at a time; deadlines and Close reach the
// connection below, which this object owns. Control reaches the socket below
// when there is one.
class TLSConn : public Conn, public RawConn {
 public:
  // "TLSv1.3", "DTLSv1.2".
  virtual std::string Version() const = 0;
  // The server's certificate, DER.
  virtual std::vector<uint8_t> PeerCertificate() const = 0;
};

// Runs the TLS handshake over stream within ctx. On failure the stream is
// closed and the error is: a CertificateError (ErrCertificate) when the
// server's certificate was refused; the context's error when ctx ended first;
// "tls: ..." otherwise, wrapping the stream's error when the stream failed.
Result<std::shared_ptr<TLSConn>> TLSClient(const Context& ctx, std::shared_ptr<Conn> stream, const TLSConfig& config);

// The same in DTLS over a connected datagram connection (one datagram per
// Read and Write), with the handshake's retransmissions timed here.
Result<std::shared_ptr<TLSConn>> DTLSClient(const Context& ctx, std::shared_ptr<Conn> datagrams,
                                            const TLSConfig& config);

}  // namespace brindlex::net
