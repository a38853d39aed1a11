// Small text helpers: Unicode white space and ASCII letter case.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace brindlex {

// text without leading and trailing Unicode white space (the space separators,
// tab, line feed, vertical tab, form feed, carriage return, U+0085, U+00A0,
// U+2028 and U+2029).
std::string_view TrimSpace(std::string_view text);

// Whether r is Unicode white space (the set above).
bool IsSpace(char32_t r);

// text without leading and trailing ASCII white space (space, tab, line
// feed, vertical tab, form feed and carriage return).
std::string_view TrimAsciiSpace(std::string_view text);

// text with the letters A to Z in lower case.
std::string AsciiLower(std::string_view text);

// text as Go's %q shows it: double-quoted, with quotes, backslashes, control
// and invisible characters escaped and invalid bytes as \xNN, so that a name
// taken from input cannot forge a line of a message or a log.
std::string GoQuote(std::string_view text);

// FNV-1a (64 bits) over each part preceded by its decimal length and ':', so
// that no two lists of parts give the same byte stream. Used to recognise
// data a build step has already checked; not a defence against tampering.
uint64_t LengthPrefixedDigest(std::initializer_list<std::string_view> parts, uint64_t digest = 0xcbf29ce484222325);

}  // namespace brindlex
