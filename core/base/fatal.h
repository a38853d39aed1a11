// The end of a process whose core cannot start.
#pragma once

#include <string_view>

namespace brindlex {

// Writes message and a line feed to standard error with write(2) (stdio may
// not be set up while the library loads) and ends the process with status 1.
[[noreturn]] void ExitAtLoad(std::string_view message);

}  // namespace brindlex
