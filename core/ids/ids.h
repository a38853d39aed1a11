// Prefixed random identifiers: the event_id of every log record ("log_...")
// and the root trace identifiers ("trace_...").
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::ids {

// prefix + "_" + 26 characters: 16 bytes from the system's secure random
// source in lower-case RFC 4648 base32 without padding (a-z and 2-7).
// Fails with "id prefix is required" for an empty prefix, and with the random
// source's own failure when it has none to give. Safe from any thread.
Result<std::string> New(std::string_view prefix);

}  // namespace brindlex::ids
