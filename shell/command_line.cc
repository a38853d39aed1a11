/*
 * Finds the configuration path given as "--config path" or "--config=path"; the first of either
 * form decides, and later ones are not looked at.
 */
#include "shell/command_line.h"

#include <string_view>

namespace brindlex::shell {

Result<std::string> scan_config_path(std::span<const std::string> args) {
  constexpr std::string_view kJoined = "--config=";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--config") {
      // The next argument is the path whatever it looks like, even "".
      if (i + 1 == args.size()) return Fail(NewError("--config requires a file path"));
      return args[i + 1];
    }
    if (arg.starts_with(kJoined)) {
      if (arg.size() == kJoined.size()) return Fail(NewError("--config requires a file path"));
      return arg.substr(kJoined.size());
    }
  }
  // Without the option the result is an empty path, not an error.
  return std::string();
}

}  // namespace brindlex::shell
