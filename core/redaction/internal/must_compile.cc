#include "core/redaction/internal/must_compile.h"

#include <unistd.h>

#include <string>

namespace brindlex::redaction::internal {

const RE2& MustCompile(std::string_view pattern) {
  RE2::Options options;
  // We report the failure ourselves, in one line, before ending the process.
  options.set_log_errors(false);
  // Never destroyed: summaries may be made on detached threads while the
  // process ends.
  const RE2* re = new RE2(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    const std::string message = "redaction pattern does not compile: " + std::string(pattern) +
                                ": " + re->error() + "\n";
    // stdio may not be set up yet this early in loading; write(2) always is.
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, message.data(), message.size());
    _exit(1);
  }
  return *re;
}

}  // namespace brindlex::redaction::internal
