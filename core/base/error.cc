/*
 * Builds the error nodes behind Error and searches them. A node carries its text and, through
 * Causes, the errors below it, so wrapping and joining form a tree that Is walks depth first. At
 * each node Is tries equality and then Matches, which lets an errno failure answer to a sentinel
 * it does not hold as a cause.
 */
#include "core/base/error.h"

#include <cerrno>
#include <cstring>

namespace brindlex {

std::vector<Error> ErrorNode::Causes() const { return {}; }

bool ErrorNode::Matches(const Error&) const { return false; }

namespace {

class TextError : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class CausedError : public ErrorNode {
 public:
  CausedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string text_;
  Error cause_;
};

class JoinedError : public ErrorNode {
 public:
  explicit JoinedError(std::vector<Error> members) : members_(std::move(members)) {}
  std::string Text() const override {
    std::string text;
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text += members_[i].text();
    }
    return text;
  }
  std::vector<Error> Causes() const override { return members_; }

 private:
  std::vector<Error> members_;
};

// Sentinels are never destroyed, so detached threads may test against them
// while the process ends.
const Error& ErrorSentinel(const char* text) { return *new Error(NewError(text)); }

}  // namespace

Error NewError(std::string text) { return MakeError<TextError>(std::move(text)); }

// An empty cause gives an empty result, so an outcome can be wrapped without testing it first.
// Wrapping ErrEOF() in "read header" reads "read header: EOF".
Error Wrap(std::string_view context, const Error& cause) {
  if (!cause) return {};
  std::string text(context);
  text += ": ";
  text += cause.text();
  return MakeError<CausedError>(std::move(text), cause);
}

// Unlike Wrap, this gives an error even when the cause is empty, and the text does not mention the
// cause, which stays reachable through Causes.
Error WithCause(std::string text, const Error& cause) {
  if (!cause) return NewError(std::move(text));
  return MakeError<CausedError>(std::move(text), cause);
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> members;
  for (const Error& e : errs) {
    if (e) members.push_back(e);
  }
  // A single error left after the empty ones are dropped still gets a JoinedError around it, so Is
  // finds it as a cause.
  if (members.empty()) return {};
  return MakeError<JoinedError>(std::move(members));
}

bool Is(const Error& err, const Error& target) {
  // Plain equality settles the case where either side is empty, before node() is used below.
  if (!err || !target) return err == target;
  if (err == target) return true;
  if (err.node()->Matches(target)) return true;
  for (const Error& cause : err.causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

const Error& ErrTimeout() {
  // The static is initialised once, even with threads racing to the first call, so each call
  // returns the same object to compare with.
  static const Error& e = ErrorSentinel("deadline exceeded");
  return e;
}
const Error& ErrCancelled() {
  static const Error& e = ErrorSentinel("context canceled");
  return e;
}
const Error& ErrClosed() {
  static const Error& e = ErrorSentinel("use of closed resource");
  return e;
}
const Error& ErrEOF() {
  static const Error& e = ErrorSentinel("EOF");
  return e;
}
const Error& ErrPermission() {
  static const Error& e = ErrorSentinel("permission denied");
  return e;
}
const Error& ErrNotExist() {
  static const Error& e = ErrorSentinel("file does not exist");
  return e;
}
const Error& ErrExist() {
  static const Error& e = ErrorSentinel("file already exists");
  return e;
}

std::string ErrnoError::Text() const {
  char buf[256];
  // GNU strerror_r returns the message, which may not be buf.
  const char* message = strerror_r(errno_, buf, sizeof buf);
  std::string text = op_;
  if (!path_.empty()) {
    text += ' ';
    text += path_;
  }
  text += ": ";
  text += message;
  return text;
}

// Lets callers test for a condition without knowing the errno: EACCES and EPERM both count as
// ErrPermission(), while a value not listed, such as EINTR, matches no sentinel.
bool ErrnoError::Matches(const Error& target) const {
  switch (errno_) {
    case EACCES:
    case EPERM:
      return target == ErrPermission();
    case ENOENT:
      return target == ErrNotExist();
    case EEXIST:
      return target == ErrExist();
    case ETIMEDOUT:
      return target == ErrTimeout();
    default:
      return false;
  }
}

// The caller passes errno by value and should read it before another call can change it. The
// constructor takes the path before the number, the reverse of the order here.
Error ErrnoFailure(std::string op, int errno_value, std::string path) {
  return MakeError<ErrnoError>(std::move(op), std::move(path), errno_value);
}

}  // namespace brindlex
