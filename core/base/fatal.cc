/*
 * Joins message and line feed into one write(2), then exits without running atexit handlers or
 * static destructors.
 */
#include "core/base/fatal.h"

#include <unistd.h>

#include <string>

namespace brindlex {

void ExitAtLoad(std::string_view message) {
  std::string line(message);
  line += '\n';
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(1);
}

}  // namespace brindlex
