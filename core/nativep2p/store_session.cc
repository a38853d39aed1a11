/*
 * Runs the store tool as a child process and talks to it in lines of text. Start forks the tool
 * with a socket as its input and a pipe as its output, read sends one "show" line and turns the
 * reply frame into a map, and close sends "quit", waits and reports a bad exit. Reads go one after
 * another through a single StoreReader, whose buffer and byte count last for the session. The
 * context's end kills the child's process group, and close must disarm that kill around the
 * reaping.
 */
#include "core/nativep2p/store_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "build_settings/network_tools.h"
#include "core/base/strings.h"
#include "core/base/tool_path.h"

namespace brindlex::nativep2p {

namespace {

// Bounds how much of the child's error output can end up in the text of the exit error.
constexpr size_t kMaxErrorOutput = 65536;

const Error& ErrUnexpectedEOF() {
  static const Error err = NewError("unexpected EOF");
  return err;
}

// Leaves -1 behind, so a second call on the same variable closes nothing.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The line without trailing carriage returns and line feeds.
std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

const std::string& DefaultStoreTool() {
  static const std::string* const tool = new std::string(ToolPath(kScutilTool));
  return *tool;
}

Result<std::string> StoreReader::ReadLine() {
  std::string line;
  while (true) {
    // Bytes left over from an earlier read are served first, since one read can bring several
    // lines.
    for (size_t i = start_; i < end_; ++i) {
      if (buf_[i] != '\n') continue;
      line.append(buf_ + start_, i + 1 - start_);
      start_ = i + 1;
      return line;
    }
    // Without a newline the rest moves into the line and the buffer is emptied, so a line longer
    // than 4096 bytes is put together over several reads.
    line.append(buf_ + start_, end_ - start_);
    start_ = end_ = 0;
    if (total_ >= limit_) {
      exceeded_ = true;
      return Fail(NewError("store output exceeds " + std::to_string(limit_) + " bytes"));
    }
    // Below the limit here, so the subtraction cannot wrap, and asking for no more than the
    // remainder keeps total_ from passing limit_.
    const ssize_t n = ::read(fd_, buf_, std::min(sizeof buf_, limit_ - total_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Join({ErrUnexpectedEOF(), ErrnoFailure("read", errno)}));
    if (n == 0) return Fail(ErrUnexpectedEOF());
    end_ = static_cast<size_t>(n);
    total_ += end_;
  }
}

// A first line such as "<dictionary> {" opens a block, while one that does not end in "{" is the
// complete reply.
Result<StoreReply> readStoreFrame(StoreReader& reader) {
  std::string frame;
  bool first = true;
  while (true) {
    auto line = reader.ReadLine();
    if (!line) return Fail(line.error());
    if (frame.empty() && TrimSpace(*line).empty()) continue;
    frame += *line;
    if (first) {
      first = false;
      if (!TrimSpace(*line).ends_with('{')) break;
      continue;
    }
    // Only the line end is trimmed, not the indentation: "  }" closes a nested block and reading
    // goes on, "}" ends the frame.
    if (TrimLineEnd(*line) == "}") break;
  }
  return parseStore(frame);
}

StoreReply parseStore(std::string_view frame) {
  StoreReply reply;
  int depth = 0;
  std::string array_key;
  while (!frame.empty()) {
    const size_t end = frame.find('\n');
    const std::string_view line = TrimSpace(frame.substr(0, end));
    frame = end == std::string_view::npos ? std::string_view() : frame.substr(end + 1);
    if (line == "}") {
      // Forgetting the key here keeps the lines of a later nested dictionary, also at depth 2,
      // from being added to this array.
      if (depth == 2) array_key.clear();
      --depth;
      continue;
    }
    // Splits at the first separator, so "a : b : c" gives key "a" and value "b : c".
    if (const size_t sep = line.find(" : "); sep != std::string_view::npos) {
      const std::string key(line.substr(0, sep));
      const std::string value(line.substr(sep + 3));
      if (depth == 1) {
        if (value == "<array> {") {
          array_key = key;
        } else {
          reply[key] = {value};
        }
      } else if (depth == 2 && !array_key.empty()) {
        reply[array_key].push_back(value);
      }
    }
    if (!line.empty() && line.ends_with('{')) ++depth;
  }
  return reply;
}

// For example "a\x7bb" becomes "a{b", as 7 * 16 + 11 is 123. A decoded byte is not scanned again,
// so a backslash that came from an escape cannot start another one.
std::string unescapeStoreText(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 &&
        hex(text[i + 3]) >= 0) {
      out += static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3]));
      i += 3;
      continue;
    }
    out += text[i];
  }
  return out;
}

Result<std::unique_ptr<StoreSession>> StoreSession::Start(const Context& ctx, const std::string& tool) {
  std::unique_ptr<StoreSession> session(new StoreSession());
  // The input is a socket so that a write to a child that is gone fails
  // with EPIPE instead of raising SIGPIPE in this process.
  int in_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return Fail(Wrap("open SystemConfiguration read input", ErrnoFailure("socketpair", errno)));
  }
  int out_pair[2];
  if (::pipe2(out_pair, O_CLOEXEC) != 0) {
    Error pipe_err = ErrnoFailure("pipe2", errno);
    Error close_err = ::close(in_pair[0]) == 0 && ::close(in_pair[1]) == 0 ? Error() : ErrnoFailure("close", errno);
    return Fail(Join({pipe_err, close_err}));
  }
  session->in_ = in_pair[0];
  session->out_ = out_pair[0];
  // A memory file takes the errors because they are not read before close, and an unread pipe
  // could fill up and stall the child. If it cannot be made, the child keeps the inherited
  // standard error.
  session->err_ = static_cast<int>(::syscall(SYS_memfd_create, "store-errors", MFD_CLOEXEC));

  // The child reports a failed exec through a close-on-exec pipe.
  int exec_pipe[2];
  // Without this pipe the start goes on, and a failed exec shows up at close as exit status 127.
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) exec_pipe[0] = exec_pipe[1] = -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    Error err = ErrnoFailure("fork", errno);
    ::close(in_pair[1]);
    ::close(out_pair[1]);
    if (exec_pipe[0] >= 0) ::close(exec_pipe[0]), ::close(exec_pipe[1]);
    return Fail(Wrap("start SystemConfiguration reader", err));
  }
  // The copies made by dup2 survive the exec while the close-on-exec originals vanish. SIGPIPE is
  // reset because an ignored signal would stay ignored in the tool.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in_pair[1], 0);
    ::dup2(out_pair[1], 1);
    if (session->err_ >= 0) ::dup2(session->err_, 2);
    ::signal(SIGPIPE, SIG_DFL);
    char* const argv[] = {const_cast<char*>(tool.c_str()), nullptr};
    ::execv(tool.c_str(), argv);
    const int exec_errno = errno;
    if (exec_pipe[1] >= 0) (void)!::write(exec_pipe[1], &exec_errno, sizeof exec_errno);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before any kill
  ::close(in_pair[1]);
  ::close(out_pair[1]);
  // Set before the exec result is known, since close does nothing while pid_ is negative and could
  // not reap the child.
  session->pid_ = pid;
  if (exec_pipe[0] >= 0) {
    ::close(exec_pipe[1]);
    int exec_errno = 0;
    ssize_t n;
    // Blocks until the exec closes the child's write end, which reads as 0 bytes, or an errno
    // arrives. The parent's own write end has to be closed before this, or the end would never
    // come.
    while ((n = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    ::close(exec_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
      session->close();  // reaps the child
      return Fail(Wrap("start SystemConfiguration reader", ErrnoFailure("exec", exec_errno, tool)));
    }
  }
  // Killing the whole group also ends whatever the tool started, so that
  // nothing keeps its output open once the deadline passed.
  session->kill_on_done_ = ctx.AfterDone([pid] { ::kill(-pid, SIGKILL); });
  return session;
}

StoreSession::~StoreSession() { close(); }

// A stream socket may accept part of the text, so the sent prefix is cut off and the rest is sent
// again.
Error StoreSession::writeAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(in_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoFailure("write", errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<StoreReply> StoreSession::read(const Context& ctx, std::string_view key) {
  if (Error err = ctx.Err()) return Fail(err);
  if (Error err = writeAll("show " + std::string(key) + "\n")) {
    return Fail(Wrap("query SystemConfiguration network state", err));
  }
  // Kept between calls, because its buffer may already hold the start of the next reply and its
  // limit counts the whole session.
  if (!reader_) reader_ = std::make_unique<StoreReader>(out_);
  auto reply = readStoreFrame(*reader_);
  // A tool that talks past the bound is not waited for at close.
  if (!reply && reader_->exceeded()) ::kill(-pid_, SIGKILL);
  // A deadline kill looks like an early end of output, so the context's error is joined to name
  // the cause.
  if (!reply) return Fail(Wrap("read SystemConfiguration network state", Join({reply.error(), ctx.Err()})));
  return reply;
}

Error StoreSession::close() {
  if (closed_ || pid_ < 0) return {};
  closed_ = true;
  Error write_err = writeAll("quit\n");
  // The end of input also reaches a tool that does not act on "quit".
  Error close_err = ::close(in_) == 0 ? Error() : ErrnoFailure("close", errno);
  in_ = -1;
  // Wait for the exit without reaping, so that the kill on the context's
  // end can only reach this child's group; reap once the kill is off.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    // The pidfd becomes readable at exit, while the unreaped child still occupies its process id.
    pollfd pfd{pidfd, POLLIN, 0};
    while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    kill_on_done_.Stop();
  }
  int status = 0;
  Error wait_err;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno == EINTR) continue;
    wait_err = ErrnoFailure("wait", errno);
    break;
  }
  // Without a pidfd the kill stays armed through waitpid, so that the deadline can still end a
  // tool that hangs.
  kill_on_done_.Stop();
  if (!wait_err && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    std::string output;
    if (err_ >= 0) {
      char buf[4096];
      ssize_t n;
      off_t offset = 0;
      // Explicit offsets are needed because the child shares this file's position, which its
      // writes have moved forward.
      while (output.size() < kMaxErrorOutput && (n = ::pread(err_, buf, sizeof buf, offset)) > 0) {
        output.append(buf, static_cast<size_t>(n));
        offset += n;
      }
      if (output.size() > kMaxErrorOutput) output.resize(kMaxErrorOutput);
    }
    const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                              : "signal: " + std::string(strsignal(WTERMSIG(status)));
    wait_err = NewError(output.empty() ? how : how + ": " + std::string(TrimSpace(output)));
  }
  pid_ = -1;
  CloseFd(out_);
  CloseFd(err_);
  return Join({write_err, close_err, wait_err});
}

}  // namespace brindlex::nativep2p
