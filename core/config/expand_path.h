// Resolution of the configuration file's path and of log.dir.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::config {

// An absolute, cleaned path: "~" and "~/..." expand to home (another user's
// "~name" fails), a relative result is joined to base_dir when one is given,
// then made absolute against the working directory. An empty path fails.
Result<std::string> expandPath(std::string_view path, std::string_view home,
                               std::string_view base_dir);

}  // namespace brindlex::config
