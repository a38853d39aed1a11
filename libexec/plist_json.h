// Property lists as JSON, the one conversion of the plutil stand-in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::plist_json {

inline constexpr size_t kMaxPlistBytes = 16u << 20;

// An XML or binary property list (at most kMaxPlistBytes) as JSON text:
// dictionaries as objects, dates as ISO 8601 text, data as standard base64.
// Fails for bytes that are not a property list, a binary one with a
// dictionary key holding NUL, or one nested deeper than 64 levels or holding
// a value JSON cannot carry.
Result<std::string> PlistToJson(std::string_view bytes);

}  // namespace brindlex::plist_json
