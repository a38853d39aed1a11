// What every fuzz target shares: the input as text, and the stop for a broken
// invariant (libFuzzer keeps the input that reached it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace brindlex::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

inline void Require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace brindlex::fuzz
