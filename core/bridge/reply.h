// The reply text of one bridge call.
#pragma once

#include <string>
#include <string_view>

#include "core/bridge/outcome.h"

namespace brindlex::bridge {

// The fixed reply when a reply cannot be encoded (97 bytes, never redacted).
inline constexpr std::string_view kReplyEncodingFailed =
    R"({"error_code":"desktop_reply_encoding_failed","error_summary":"encode Desktop native host reply"})";

// {os_status, result, error_code, error_summary}, each left out when empty.
// os_status is the status of a key-chain failure anywhere in the failure's
// chain; the error code is "desktop_native_failed" unless the failure is (or
// wraps) the superseded or the stopped value, and stopped wins over
// superseded.
std::string BuildReply(const Outcome& outcome);

}  // namespace brindlex::bridge
