// Small text helpers of the redaction rules.
#pragma once

#include <string>
#include <string_view>

namespace brindlex::redaction::internal {

// Lower case as far as it can decide a comparison with an ASCII text: A-Z
// lowered, and the two characters whose lower case is ASCII (U+0130 to "i",
// U+212A KELVIN SIGN to "k") replaced; every other byte as it is.
std::string LowerForCompare(std::string_view text);

bool IsAscii(std::string_view text);

// Whether LowerForCompare(text) contains needle, an ASCII text in lower case,
// without building the lowered text.
bool ContainsLowered(std::string_view text, std::string_view needle);

// Every occurrence of from (not empty) in text, left to right and without
// overlap, replaced by to.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);

}  // namespace brindlex::redaction::internal
