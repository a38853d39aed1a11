// Error values: a nullable, cheap-to-copy chain of failures.
//
// An empty Error means success. A failure has a text and may carry causes:
// Wrap("context", cause) reads "context: <cause text>", Join(...) reads its
// members' texts one per line. Is() compares by identity (sentinels) and As<T>()
// finds a typed failure anywhere in the chain, through wraps and joins.
// Errors are immutable once made, so copies may cross threads freely.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex {

class Error;

// The payload of a failure. Subclass it for failures that carry data
// (key-chain status, errno, private values) and make them with MakeError<T>.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The failure's whole text, including the texts of the causes it shows.
  virtual std::string Text() const = 0;
  // The failures this one wraps: one for a wrap, the members for a join.
  virtual std::vector<Error> Causes() const;
  // Lets a node claim to match a target that is not itself (an errno value
  // matching a kind sentinel, for instance).
  virtual bool Matches(const Error& target) const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The failure's text; empty for success.
  std::string text() const { return node_ ? node_->Text() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }
  // The failures directly under this one (none for success or a leaf).
  std::vector<Error> causes() const { return node_ ? node_->Causes() : std::vector<Error>{}; }

  // Identity, not text: two failures with the same text are different values.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A failure with a fixed text and no cause. Each call makes a new identity, so
// a sentinel is made once and kept (see the kind sentinels below).
Error NewError(std::string text);

// "context: <cause text>", keeping the cause. Wrapping success gives success.
Error Wrap(std::string_view context, const Error& cause);

// A failure whose whole text is given (the cause's text already placed in it,
// as with a "%w" in the middle of a format) and which keeps cause for Is/As.
Error WithCause(std::string text, const Error& cause);

// The members' texts one per line, in order; empty members are dropped and
// joining nothing (or only successes) gives success.
Error Join(const std::vector<Error>& errs);

// Whether err is target or wraps it anywhere in its chain.
bool Is(const Error& err, const Error& target);

// The first failure of type T in err's chain (depth first, in order), or null.
// The pointer lives as long as err does.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* typed = dynamic_cast<const T*>(err.node())) return typed;
  for (const Error& cause : err.causes()) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

// Kinds of failure that callers test for by identity. Their texts follow the
// conventional wording of each condition.
const Error& ErrTimeout();     // "deadline exceeded"
const Error& ErrCancelled();   // "context canceled"
const Error& ErrClosed();      // "use of closed resource"
const Error& ErrEOF();         // "EOF"
const Error& ErrPermission();  // "permission denied"
const Error& ErrNotExist();    // "file does not exist"
const Error& ErrExist();       // "file already exists"

// A failed system call: "<op> <path>: <strerror>" ("<op>: <strerror>" without
// a path). It matches the kind sentinels its errno stands for (EACCES and
// EPERM permission, ENOENT not-exist, EEXIST exist, ETIMEDOUT timeout).
class ErrnoError : public ErrorNode {
 public:
  ErrnoError(std::string op, std::string path, int errno_value)
      : op_(std::move(op)), path_(std::move(path)), errno_(errno_value) {}
  std::string Text() const override;
  bool Matches(const Error& target) const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int errno_value() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

Error ErrnoFailure(std::string op, int errno_value, std::string path = {});

}  // namespace brindlex
