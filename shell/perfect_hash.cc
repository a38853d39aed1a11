/*
 * Reduces a key to a slot: SipHash gives 128 bits, three 32-bit parts are cut from them, and one
 * part picks the displacement pair that moves the other two to the slot. No state is kept, so
 * equal arguments give equal slots.
 */
#include "shell/perfect_hash.h"

#include <bit>
#include <cstring>

namespace brindlex::shell {

namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void Compress(uint64_t m) {
    v3 ^= m;
    Round();  // one compression round: SipHash-1-3
    v0 ^= m;
  }

  // Leaves the rounds applied, so a second call continues from there.
  uint64_t Finalize() {
    for (int i = 0; i < 3; ++i) Round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Needs n of at most 8; zero bytes give 0.
uint64_t LoadLittleEndian(const unsigned char* p, size_t n) {
  uint64_t m = 0;
  for (size_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

SipHash128 SipHash13(uint64_t k0, uint64_t k1, std::string_view bytes) {
  SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
             0x7465646279746573ULL ^ k1};
  s.v1 ^= 0xee;  // 128-bit output variant
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t whole = bytes.size() & ~static_cast<size_t>(7);
  for (size_t i = 0; i < whole; i += 8) s.Compress(LoadLittleEndian(data + i, 8));
  // The length modulo 256 takes the top byte and at most seven remaining bytes the rest, so 13
  // bytes are one full word plus five here.
  uint64_t last = (static_cast<uint64_t>(bytes.size()) << 56) | LoadLittleEndian(data + whole, bytes.size() - whole);
  s.Compress(last);
  s.v2 ^= 0xee;
  SipHash128 out;
  out.lo = s.Finalize();
  s.v1 ^= 0xdd;
  out.hi = s.Finalize();
  return out;
}

PhfHashes HashKey(std::string_view key, uint64_t hash_key) {
  SipHash128 h = SipHash13(0, hash_key, key);
  return PhfHashes{static_cast<uint32_t>(h.lo >> 32), static_cast<uint32_t>(h.lo), static_cast<uint32_t>(h.hi)};
}

std::optional<size_t> PerfectHashSlot(std::string_view key, uint64_t hash_key,
                                      std::span<const Displacement> displacements, size_t entry_count) {
  // Both sizes are divisors below.
  if (displacements.empty() || entry_count == 0) return std::nullopt;
  PhfHashes h = HashKey(key, hash_key);
  const Displacement& d = displacements[h.g % displacements.size()];
  // With f1 3, f2 5, d1 2 and d2 7 the sum is 18, which is slot 8 of 10.
  return Displace(h.f1, h.f2, d.d1, d.d2) % entry_count;
}

}  // namespace brindlex::shell
