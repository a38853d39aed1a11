// A short-lived session with the network-services store tool: one child
// process driven over its standard input ("show KEY" lines) and output (one
// text reply per key), ended with "quit". The tool's path is a build
// setting; on this platform it is our own stand-in (libexec/scutil).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace brindlex::nativep2p {

// One reply: top-level scalars as lists of one value, top-level arrays as
// their elements. Nested dictionaries keep only their opening text.
using StoreReply = std::map<std::string, std::vector<std::string>>;

// The tool the readers start when none is given (the build setting).
const std::string& DefaultStoreTool();

// The most a store session reads from the tool's standard output, over all
// its replies; real replies are a few hundred bytes each.
inline constexpr size_t kMaxStoreOutput = 1 << 20;

// A line reader over a file descriptor with a 4096-byte buffer. It reads at
// most limit bytes in all; past that every read fails.
class StoreReader {
 public:
  explicit StoreReader(int fd, size_t limit = kMaxStoreOutput) : fd_(fd), limit_(limit) {}
  // The next line with its "\n"; at the end of input a partial last line
  // is dropped and the read fails with "unexpected EOF".
  Result<std::string> ReadLine();
  // Whether a read failed because the limit was reached.
  bool exceeded() const { return exceeded_; }

 private:
  int fd_;
  size_t limit_;
  bool exceeded_ = false;
  size_t total_ = 0;  // bytes taken from fd_
  char buf_[4096];
  size_t start_ = 0, end_ = 0;
};

// Reads one reply: leading blank lines skipped, one line when it does not
// open a block, else up to the "}" that starts a line.
Result<StoreReply> readStoreFrame(StoreReader& reader);
StoreReply parseStore(std::string_view frame);

// A value as the store wrote it with "\xHH" escapes (two hex digits) turned
// back into bytes; the stand-in store escapes interface names this way, so
// that a name holding "{", "}" or " : " cannot change the reply's shape. A
// backslash not followed by "x" and two hex digits stays as it is.
std::string unescapeStoreText(std::string_view text);

// The session. Not thread-safe: one reading function owns it.
class StoreSession {
 public:
  ~StoreSession();
  StoreSession(const StoreSession&) = delete;
  StoreSession& operator=(const StoreSession&) = delete;

  // Starts tool with no arguments; ctx's end kills it.
  static Result<std::unique_ptr<StoreSession>> Start(const Context& ctx, const std::string& tool);
  // Asks for one key; the key is sent unchanged.
  Result<StoreReply> read(const Context& ctx, std::string_view key);
  // Sends "quit", closes the input and waits for the child; an exit failure
  // carries the child's error output. Idempotent.
  Error close();

 private:
  StoreSession() = default;
  Error writeAll(std::string_view text);

  pid_t pid_ = -1;
  int in_ = -1;   // the child's standard input
  int out_ = -1;  // its standard output
  int err_ = -1;  // its standard error: an in-memory file read at close
  std::unique_ptr<StoreReader> reader_;
  AfterDoneHandle kill_on_done_;
  bool closed_ = false;
};

}  // namespace brindlex::nativep2p
