// The perfect-hash maps of the embedded front-end: SipHash-1-3 with 128-bit
// output over a key's bytes, and one displacement pair per bucket that sends
// every key of the map to a slot of its own. The build-time generator and the
// lookup at run time share this file, so both place a key in the same slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brindlex::shell {

struct Displacement {
  uint32_t d1 = 0;
  uint32_t d2 = 0;
};

// The three 32-bit parts of a key's hash: g picks the bucket, f1 and f2 are
// combined with the bucket's displacement into the slot.
struct PhfHashes {
  uint32_t g = 0;
  uint32_t f1 = 0;
  uint32_t f2 = 0;
};

// SipHash-1-3 with 128-bit output, keyed with (k0, k1); lo and hi are the
// first and second 64-bit halves of the output.
struct SipHash128 {
  uint64_t lo = 0;
  uint64_t hi = 0;
};
SipHash128 SipHash13(uint64_t k0, uint64_t k1, std::string_view bytes);

// The hashes of key under the map's hash key (SipHash keyed with 0 and
// hash_key): g is the upper half of the first 64 output bits, f1 its lower
// half, f2 the lower half of the second 64 bits.
PhfHashes HashKey(std::string_view key, uint64_t hash_key);

// d2 + f1 * d1 + f2 in wrapping 32-bit arithmetic.
inline uint32_t Displace(uint32_t f1, uint32_t f2, uint32_t d1, uint32_t d2) {
  return d2 + f1 * d1 + f2;
}

// The slot of key in a map of entry_count entries, or none for a map without
// displacement pairs. The caller compares the key stored at the slot.
std::optional<size_t> PerfectHashSlot(std::string_view key, uint64_t hash_key,
                                      std::span<const Displacement> displacements, size_t entry_count);

}  // namespace brindlex::shell
