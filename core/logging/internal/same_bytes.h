// Equality of short byte runs without a library call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace brindlex::logging::internal {

// Whether the first and the last sizeof(Word) of the n bytes at a and b are
// equal (all of them when n is at most twice that).
template <typename Word>
[[gnu::always_inline]] inline bool SameEnds(const char* a, const char* b, size_t n) {
  Word x0, x1, y0, y1;
  std::memcpy(&x0, a, sizeof(Word));
  std::memcpy(&y0, b, sizeof(Word));
  std::memcpy(&x1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&y1, b + n - sizeof(Word), sizeof(Word));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

// Whether the n bytes at a and b are equal. Keys are short: up to sixteen
// bytes take two overlapping loads from each side and no call.
[[gnu::always_inline]] inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8) return n > 16 ? std::memcmp(a, b, n) == 0 : SameEnds<uint64_t>(a, b, n);
  if (n >= 4) return SameEnds<uint32_t>(a, b, n);
  if (n >= 2) return SameEnds<uint16_t>(a, b, n);
  return n == 0 || *a == *b;
}

[[gnu::always_inline]] inline bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
}

}  // namespace brindlex::logging::internal
