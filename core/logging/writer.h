// Where log lines go: byte writers and closers, a writer on a file descriptor
// and a fan-out that sends each line to two writers in turn.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::logging {

struct WriteResult {
  size_t count = 0;  // bytes taken; less than the line only with a failure
  Error error;
};

// Takes one whole log line per call. Implementations say whether they are
// safe from several threads.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual WriteResult Write(std::string_view bytes) = 0;
};

class LogCloser {
 public:
  virtual ~LogCloser() = default;
  virtual Error Close() = 0;
};

// "short write": a writer took less than the whole line.
const Error& ErrShortWrite();

// Writes all of bytes to fd with one write(2) call in the normal case,
// calling again only after an interruption or a partial write. path names the
// file in failures ("write <path>: ...").
WriteResult WriteAllToFd(int fd, std::string_view bytes, std::string_view path);

// A writer on a descriptor it does not own (standard output, standard error,
// or a duplicate its creator closes). Safe from several threads.
class FdWriter : public LogWriter {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  WriteResult Write(std::string_view bytes) override;

 private:
  int fd_;
  std::string name_;
};

// Each line goes to first, then to second only when first took all of it;
// the first failure (a short write counts as one) ends the line.
class FanOutWriter : public LogWriter {
 public:
  FanOutWriter(std::shared_ptr<LogWriter> first, std::shared_ptr<LogWriter> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  WriteResult Write(std::string_view bytes) override;

 private:
  std::shared_ptr<LogWriter> first_;
  std::shared_ptr<LogWriter> second_;
};

}  // namespace brindlex::logging
