// The reply text of one bridge call.
#pragma once

#include <string>
#include <string_view>

#include "core/bridge/outcome.h"

namespace brindlex::bridge {

// The fixed reply when a reply cannot be encoded (97 bytes, never redacted).
inline constexpr std::string_view kReplyEncodingFailed =
    R"({"error_code":"desktop_reply_encoding_failed","error_summary":"encode Desktop native host reply"})";

// The reply in three pieces around the result, which stays in the outcome
// (result views its memory): a large result, a body chunk, is then copied
// once, straight to where the reply goes.
struct ReplyPieces {
  std::string before;
  std::string_view result;
  std::string after;
  // The base64 of these bytes goes into result at base64_at.
  std::string_view base64_bytes;
  size_t base64_at = 0;

  size_t size() const;
  // Writes the joined reply (size() bytes) to out.
  void WriteTo(char* out) const;
};

// {os_status, result, error_code, error_summary}, each left out when empty.
// os_status is the status of a key-chain failure anywhere in the failure's
// chain; the error code is "desktop_native_failed" unless the failure is (or
// wraps) the superseded or the stopped value, and stopped wins over
// superseded.
ReplyPieces ComposeReply(const Outcome& outcome);

}  // namespace brindlex::bridge
