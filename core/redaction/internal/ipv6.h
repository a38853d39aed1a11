// Recognising IPv6 address literals.
#pragma once

#include <string_view>

namespace brindlex::redaction::internal {

// Whether text is one IPv6 address in text form: eight groups of one to four
// hex digits, at most one "::", optionally ending in a dotted quad (without
// leading zeros) in place of the last two groups, optionally followed by "%"
// and a non-empty zone.
bool IsIPv6Literal(std::string_view text);

}  // namespace brindlex::redaction::internal
