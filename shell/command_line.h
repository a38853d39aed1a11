// What start-up reads from the command line.
#pragma once

#include <span>
#include <string>

#include "core/base/error.h"

namespace brindlex::shell {

// The configuration file given with "--config <path>" or "--config=<path>"
// among args (the arguments after the program name); the first such option
// counts. "" without the option, which selects the core's default file. Fails
// with "--config requires a file path" when the option has no value.
Result<std::string> scan_config_path(std::span<const std::string> args);

}  // namespace brindlex::shell
