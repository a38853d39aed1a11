// The emergency object: the six members every logging-subsystem failure is
// reported with when the log itself cannot be trusted to carry it.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::logging::internal {

// The JSON object {component, error_code, error_summary, level, message,
// time} with sorted keys and HTML escaping, without the line feed. Fails only
// when the JSON writer does.
Result<std::string> loggingEmergencyFields(std::string_view component, std::string_view error_code,
                                           const Error& failure);

}  // namespace brindlex::logging::internal
