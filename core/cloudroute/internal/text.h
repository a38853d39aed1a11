// Small text helpers shared by the origin, hint and cache code.
#pragma once

#include <string>
#include <string_view>

namespace brindlex::cloudroute::internal {

// text without leading and trailing Unicode white space (the space separators,
// tab, line feed, vertical tab, form feed, carriage return, U+0085, U+00A0,
// U+2028 and U+2029).
std::string_view TrimSpace(std::string_view text);

// text with the letters A to Z in lower case.
std::string AsciiLower(std::string_view text);

}  // namespace brindlex::cloudroute::internal
