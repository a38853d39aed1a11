#include "core/redaction/internal/must_compile.h"

#include <string>

#include "core/base/fatal.h"

namespace brindlex::redaction::internal {

const RE2& MustCompile(std::string_view pattern) {
  RE2::Options options;
  // We report the failure ourselves, in one line, before ending the process.
  options.set_log_errors(false);
  // Never destroyed: summaries may be made on detached threads while the
  // process ends.
  const RE2* re = new RE2(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    ExitAtLoad("redaction pattern does not compile: " + std::string(pattern) + ": " + re->error());
  }
  return *re;
}

}  // namespace brindlex::redaction::internal
