// The bounded process runner every verifier tool goes through: 4 s per
// command within the caller's context, 256 KiB per output stream, the child
// (and its process group) killed when a budget ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"

namespace brindlex::selfupdate {

inline constexpr size_t kMaxVerifierOutputBytes = 262144;

// What a bounded run of a program brought back. failure is empty after an
// exit 0; else the start failure, "exit status N", "signal: killed" or the
// output overrun, joined with the budget's cause when the budget ended.
struct boundedRun {
  std::string out;
  std::string err;
  Error failure;
};

// Runs program in a session of its own with no standard input, within budget
// and the caller's context, each output stream kept to
// kMaxVerifierOutputBytes (with merge_output the error stream goes into out).
// Blocks the calling thread until the child has ended.
boundedRun runBounded(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      Duration budget, bool merge_output);

// Runs program with the arguments, no standard input, this process's
// environment and working directory, and answers its standard output. Any
// failure (start, non-zero exit, kill, an output over budget) reads
// "Desktop update verifier <program's last component>: <failure>: <stderr>".
// Blocks the calling thread until the child has ended.
Result<std::string> runCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

}  // namespace brindlex::selfupdate
