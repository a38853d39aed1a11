// The shell's build information, its comparison with the core's, and the
// `--version` output.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"

namespace brindlex::shell {

// Stamped when the shell is built, with the same three values as the core.
// The views refer to static texts that live for the whole process.
struct BuildInformation {
  std::string_view tag;
  std::string_view commit;
  std::string_view build_time;
};

const BuildInformation& shell_build_information();

// Whether value is an object with exactly the keys tag, commit and build_time,
// each a string equal to build's.
bool same_build_information(const json::Value& value, const BuildInformation& build);

// Asks the core for its build information on the calling thread. Fails with
// the compact JSON text of the core's error object, or with "Desktop shell and
// embedded core build information differs".
Error check_core_build_information();

enum class VersionRequest { kNotAsked, kPrinted };

// When args (the arguments after the program name) are exactly "--version":
// checks the core's build information and prints the three build lines to
// standard output in one write. Fails with the check's error (nothing
// printed) or the write's error.
Result<VersionRequest> print_version(std::span<const std::string> args);

// The three lines that `--version` prints.
std::string version_text(const BuildInformation& build);

}  // namespace brindlex::shell
