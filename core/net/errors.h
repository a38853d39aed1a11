// Kinds of network failure that callers test for through wraps and joins.
//
// Every failure the network core returns wraps one of these kinds (or a system
// error), so a caller decides with Is(err, kind) and never by text: whether a
// failure allows a retry, whether a socket is gone, whether a certificate was
// refused. System errors keep their errno; compare it by its symbolic name
// (ENODEV, ENXIO), never by a number copied from another platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::net {

// Cancellation and context deadlines are the base kinds ErrCancelled() and
// ErrTimeout(); the kinds below add what only the network has.

// "i/o timeout": a socket or buffer deadline passed. It also matches
// ErrTimeout(), so one test covers socket deadlines and context deadlines.
const Error& ErrDeadline();
// "use of closed network connection": an operation on (or interrupted by the
// closing of) a socket. It also matches ErrClosed().
const Error& ErrClosedConn();
// "io: read/write on closed pipe": a write to a closed packet buffer.
const Error& ErrClosedPipe();
// "short buffer": a datagram did not fit the caller's buffer; the part that
// fitted was delivered and the rest dropped.
const Error& ErrShortBuffer();
// Kind matched by every OpError: a socket operation failed.
const Error& ErrNetwork();
// Kind matched by every DNSError.
const Error& ErrDNS();
// "no such host": the name does not exist (NXDOMAIN) or has no address of
// the family asked for. Matched by DNSErrors that say so.
const Error& ErrNoSuchHost();
// Kind matched by every CertificateError.
const Error& ErrCertificate();
// Kind matched by every TURNErrorResponse.
const Error& ErrTURN();
// EOF is the base ErrEOF(); permission failures (EACCES, EPERM) match the base
// ErrPermission().

// A socket operation that failed: "<op> <net> <addr>: <cause>", for example
// "dial tcp 127.0.0.1:9: connect: connection refused". Matches ErrNetwork().
class OpError : public ErrorNode {
 public:
  OpError(std::string op, std::string network, std::string address, Error cause)
      : op_(std::move(op)), network_(std::move(network)), address_(std::move(address)), cause_(std::move(cause)) {}
  std::string Text() const override;
  std::vector<Error> Causes() const override { return {cause_}; }
  bool Matches(const Error& target) const override;
  const std::string& op() const { return op_; }
  const std::string& network() const { return network_; }
  const std::string& address() const { return address_; }

 private:
  std::string op_;
  std::string network_;
  std::string address_;
  Error cause_;
};

// Wraps cause (success stays success) as an OpError.
Error OpFailure(std::string op, std::string network, std::string address, const Error& cause);

// A failed name lookup: "lookup <name>[ on <server>]: <cause text>".
// Matches ErrDNS(), and ErrNoSuchHost() when not_found.
class DNSError : public ErrorNode {
 public:
  DNSError(std::string name, std::string server, bool not_found, Error cause)
      : name_(std::move(name)), server_(std::move(server)), not_found_(not_found), cause_(std::move(cause)) {}
  std::string Text() const override;
  std::vector<Error> Causes() const override { return {cause_}; }
  bool Matches(const Error& target) const override;
  const std::string& name() const { return name_; }
  bool not_found() const { return not_found_; }

 private:
  std::string name_;
  std::string server_;
  bool not_found_;
  Error cause_;
};

// A peer certificate that failed verification (chain, expiry, host name):
// "tls: failed to verify certificate: <reason>". Matches ErrCertificate().
class CertificateError : public ErrorNode {
 public:
  CertificateError(std::string reason, long verify_result)
      : reason_(std::move(reason)), verify_result_(verify_result) {}
  std::string Text() const override { return "tls: failed to verify certificate: " + reason_; }
  bool Matches(const Error& target) const override { return target == ErrCertificate(); }
  // OpenSSL's X509_V_ERR_* value.
  long verify_result() const { return verify_result_; }

 private:
  std::string reason_;
  long verify_result_;
};

// An error response of a TURN server (a STUN error class answer to a TURN
// request). The text is the caller's; code and reason are the response's.
// Matches ErrTURN().
class TURNErrorResponse : public ErrorNode {
 public:
  TURNErrorResponse(std::string text, int code, std::string reason)
      : text_(std::move(text)), code_(code), reason_(std::move(reason)) {}
  std::string Text() const override { return text_; }
  bool Matches(const Error& target) const override { return target == ErrTURN(); }
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string text_;
  int code_;
  std::string reason_;
};

// The errno of the first system error in err's chain, if any.
std::optional<int> ErrnoOf(const Error& err);
// Whether err's chain holds a system error with this errno (ENODEV, ...).
bool IsErrno(const Error& err, int errno_value);
// The symbolic name of an errno value ("ENXIO"), or "errno <n>" for values
// this table does not name.
std::string ErrnoName(int errno_value);

}  // namespace brindlex::net
