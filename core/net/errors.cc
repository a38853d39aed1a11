/*
 * Defines the error kinds of the network layer and the errors that add an operation or lookup to a
 * cause. Callers test an error against a kind, and Matches decides which kinds it stands for
 * beyond itself. The errno helpers search an error and its causes for a system error number.
 */
#include "core/net/errors.h"

#include <cstring>

namespace brindlex::net {

namespace {

// A kind with its own identity that also stands for a broader base kind.
class KindError : public ErrorNode {
 public:
  // Only the pointer is kept, so broader must outlive this object; null means there is no broader
  // kind.
  KindError(std::string text, const Error* broader) : text_(std::move(text)), broader_(broader) {}
  std::string Text() const override { return text_; }
  bool Matches(const Error& target) const override { return broader_ != nullptr && target == *broader_; }

 private:
  std::string text_;
  const Error* broader_;
};

// Never destroyed, so detached threads may test against them at exit.
const Error& Kind(const char* text, const Error* broader = nullptr) {
  return *new Error(MakeError<KindError>(text, broader));
}

}  // namespace

const Error& ErrDeadline() {
  // Made on the first call and shared by later ones, so the base kind is ready whatever the order
  // of static initialisation.
  static const Error& e = Kind("i/o timeout", &ErrTimeout());
  return e;
}
const Error& ErrClosedConn() {
  static const Error& e = Kind("use of closed network connection", &ErrClosed());
  return e;
}
const Error& ErrClosedPipe() {
  static const Error& e = Kind("io: read/write on closed pipe");
  return e;
}
const Error& ErrShortBuffer() {
  static const Error& e = Kind("short buffer");
  return e;
}
const Error& ErrNetwork() {
  static const Error& e = Kind("network operation failed");
  return e;
}
const Error& ErrDNS() {
  static const Error& e = Kind("DNS lookup failed");
  return e;
}
const Error& ErrNoSuchHost() {
  static const Error& e = Kind("no such host");
  return e;
}
const Error& ErrCertificate() {
  static const Error& e = Kind("certificate verification failed");
  return e;
}
const Error& ErrTURN() {
  static const Error& e = Kind("TURN error response");
  return e;
}

std::string OpError::Text() const {
  std::string text = op_;
  // Empty parts are left out with their space: "dial" and "udp" without an address give "dial udp:
  // " and then the cause.
  if (!network_.empty()) text += " " + network_;
  if (!address_.empty()) text += " " + address_;
  text += ": ";
  text += cause_.text();
  return text;
}

bool OpError::Matches(const Error& target) const { return target == ErrNetwork(); }

Error OpFailure(std::string op, std::string network, std::string address, const Error& cause) {
  // No cause means success, so a caller can pass on a result without testing it first.
  if (!cause) return {};
  return MakeError<OpError>(std::move(op), std::move(network), std::move(address), cause);
}

std::string DNSError::Text() const {
  std::string text = "lookup " + name_;
  if (!server_.empty()) text += " on " + server_;
  text += ": ";
  text += cause_.text();
  return text;
}

bool DNSError::Matches(const Error& target) const {
  // A failed lookup is always a DNS error, but counts as a missing host only when not_found_ is
  // set.
  return target == ErrDNS() || (not_found_ && target == ErrNoSuchHost());
}

std::optional<int> ErrnoOf(const Error& err) {
  if (const auto* sys = As<ErrnoError>(err)) return sys->errno_value();
  return std::nullopt;
}

bool IsErrno(const Error& err, int errno_value) {
  // An empty error matches no number, not even 0.
  if (!err) return false;
  if (const auto* sys = dynamic_cast<const ErrnoError*>(err.node()); sys && sys->errno_value() == errno_value) {
    return true;
  }
  // Searches depth first through every cause, so a match in a later branch is found even when an
  // earlier one holds a different number.
  for (const Error& cause : err.causes()) {
    if (IsErrno(cause, errno_value)) return true;
  }
  return false;
}

std::string ErrnoName(int errno_value) {
  // A number unknown to the C library gives null, and the text falls back to the form "errno
  // 9999".
  if (const char* name = strerrorname_np(errno_value)) return name;
  return "errno " + std::to_string(errno_value);
}

}  // namespace brindlex::net
