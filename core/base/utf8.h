// UTF-8 decoding with the usual replacement rule: every byte that does not
// start a valid, shortest-form sequence (surrogates and values above U+10FFFF
// included) reads as U+FFFD and consumes one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brindlex::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value;  // kReplacement for an invalid byte
  size_t size;     // bytes consumed: 1 to 4 (0 only at the end of text)
};

// The rune that starts at text[pos].
Rune Decode(std::string_view text, size_t pos);

// Whether text is entirely valid UTF-8.
bool Valid(std::string_view text);

// Code points in text, an invalid byte counting as one.
size_t CountRunes(std::string_view text);

// text with each invalid byte replaced by U+FFFD.
std::string Sanitize(std::string_view text);

// Appends the UTF-8 form of r (U+FFFD for surrogates and out-of-range values).
void Append(std::string& out, char32_t r);

}  // namespace brindlex::utf8
