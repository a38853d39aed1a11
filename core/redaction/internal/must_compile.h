// Compiling the module's fixed patterns at load time.
#pragma once

#include <string_view>

#include <re2/re2.h>

namespace brindlex::redaction::internal {

// The compiled form of pattern, which lives for the whole process. A pattern
// that does not compile ends the process at once (message on standard error,
// _exit(1)): running on without it would let through what it exists to hide.
// Call it while the library loads, so the failure shows before the first call.
const RE2& MustCompile(std::string_view pattern);

}  // namespace brindlex::redaction::internal
