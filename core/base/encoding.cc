#include "core/base/encoding.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brindlex::encoding {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeBase64DecodeMap() {
  std::array<uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
  return map;
}

constexpr std::array<uint8_t, 256> kBase64DecodeMap = MakeBase64DecodeMap();

Error CorruptInput(size_t offset) {
  return NewError("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  const size_t size = Base64EncodedSize(bytes.size());
  std::string out;
  out.resize_and_overwrite(size, [&](char* data, size_t) {
    Base64EncodeTo(bytes, data);
    return size;
  });
  return out;
}

namespace {

#if defined(__x86_64__)
// 24 bytes become 32 characters per step: each 32-bit lane gathers three
// input bytes, splits them into four 6-bit values (two multiplies place
// them, one per byte), and one table look-up per byte turns each value into
// its letter. Reads 28 bytes per 24 encoded; returns the bytes it encoded.
__attribute__((target("avx2"))) size_t Base64EncodeAvx2(const uint8_t* src, size_t n, char* dst) {
  // Within each 128-bit half: bytes 1,0,2,1 of each three, four times.
  const __m256i gather = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i high_mask = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i high_mul = _mm256_set1_epi32(0x04000040);
  const __m256i low_mask = _mm256_set1_epi32(0x003f03f0);
  const __m256i low_mul = _mm256_set1_epi32(0x01000010);
  // What each value adds to become its letter, by range: 0-25 'A', 26-51
  // 'a', 52-61 '0', 62 '+', 63 '/'.
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  const __m256i v51 = _mm256_set1_epi8(51);
  const __m256i v25 = _mm256_set1_epi8(25);
  size_t i = 0;
  for (; i + 28 <= n; i += 24) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 12));
    const __m256i in = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), gather);
    const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(in, high_mask), high_mul);
    const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(in, low_mask), low_mul);
    const __m256i values = _mm256_or_si256(high, low);
    __m256i range = _mm256_subs_epu8(values, v51);
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, v25));
    const __m256i letters = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i / 3 * 4), letters);
  }
  return i;
}

bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// 48 bytes become 64 characters per step: one byte permutation gathers
// each three input bytes into a 32-bit lane (bytes 1,0,2,1), one
// multishift picks out the four 6-bit values of each lane as bytes (their
// top two bits left over), and one byte permutation of the alphabet, which
// reads only the low six bits of each, turns them into letters. Reads 64
// bytes per 48 encoded; returns the bytes it encoded.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) size_t Base64EncodeVbmi(const uint8_t* src, size_t n,
                                                                               char* dst) {
  const __m512i gather = _mm512_add_epi32(_mm512_set1_epi32(0x01020001),
                                          _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                                               12, 13, 14, 15),
                                                             _mm512_set1_epi32(0x03030303)));
  // Bit offsets in each 64-bit lane of the values, in output order: 10, 4,
  // 22 and 16 for the low lane's three bytes, 32 more for the high lane's.
  const __m512i offsets = _mm512_set1_epi64(0x3036242a1016040a);
  const __m512i alphabet = _mm512_loadu_si512(kBase64Alphabet);
  // The masked forms with every lane kept: the plain ones start from an
  // undefined register, which GCC 12 warns about.
  const __mmask64 all = ~__mmask64{0};
  size_t i = 0;
  for (; i + 64 <= n; i += 48) {
    const __m512i in = _mm512_maskz_permutexvar_epi8(all, gather, _mm512_loadu_si512(src + i));
    const __m512i values = _mm512_maskz_multishift_epi64_epi8(all, offsets, in);
    _mm512_storeu_si512(dst + i / 3 * 4, _mm512_maskz_permutexvar_epi8(all, values, alphabet));
  }
  return i;
}

bool HasVbmi() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512vbmi") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  }();
  return has;
}
#endif

}  // namespace

void Base64EncodeTo(std::string_view bytes, char* out) {
#if defined(__x86_64__)
  // Short texts are not worth the vector set-up.
  if (bytes.size() >= 64 && HasVbmi()) {
    const size_t done = Base64EncodeVbmi(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
    bytes.remove_prefix(done);
    out += done / 3 * 4;
  }
  if (bytes.size() >= 64 && HasAvx2()) {
    const size_t done = Base64EncodeAvx2(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
    bytes.remove_prefix(done);
    out += done / 3 * 4;
  }
#endif
  // Twelve input bits make two output characters: one table look-up per
  // pair, two pairs per three bytes.
  static constexpr auto kPairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = {kBase64Alphabet[i >> 6], kBase64Alphabet[i & 0x3F]};
    return pairs;
  }();
  const auto* src = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  char* dst = out;
  size_t i = 0;
  // Six bytes per step from one 8-byte load, while 8 bytes remain readable.
  for (; i + 8 <= n; i += 6) {
    uint64_t v = 0;
    std::memcpy(&v, src + i, 8);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    v >>= 16;  // the six bytes of this step, first byte highest
    std::memcpy(dst, kPairs[v >> 36 & 0xFFF].data(), 2);
    std::memcpy(dst + 2, kPairs[v >> 24 & 0xFFF].data(), 2);
    std::memcpy(dst + 4, kPairs[v >> 12 & 0xFFF].data(), 2);
    std::memcpy(dst + 6, kPairs[v & 0xFFF].data(), 2);
    dst += 8;
  }
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = src[i] << 16 | src[i + 1] << 8 | src[i + 2];
    std::memcpy(dst, kPairs[v >> 12].data(), 2);
    std::memcpy(dst + 2, kPairs[v & 0xFFF].data(), 2);
    dst += 4;
  }
  const size_t rest = n - i;
  if (rest == 0) return;
  uint32_t v = src[i] << 16;
  if (rest == 2) v |= src[i + 1] << 8;
  dst[0] = kBase64Alphabet[v >> 18 & 0x3F];
  dst[1] = kBase64Alphabet[v >> 12 & 0x3F];
  dst[2] = rest == 2 ? kBase64Alphabet[v >> 6 & 0x3F] : '=';
  dst[3] = '=';
}

Result<std::string> Base64DecodeStrict(std::string_view src) {
  // Offsets in errors follow the common decoder convention: an illegal
  // character reports its own position, a short final group the position
  // where that group starts.
  std::string out(src.size() / 4 * 3, '\0');
  char* dst = out.data();
  size_t si = 0;
  // Every group before the last one is four plain characters; the loop below
  // handles padding and reports errors with their offsets.
  const size_t body_end = src.size() >= 4 ? (src.size() - 1) / 4 * 4 : 0;
  while (si < body_end) {
    const uint8_t a = kBase64DecodeMap[static_cast<unsigned char>(src[si])];
    const uint8_t b = kBase64DecodeMap[static_cast<unsigned char>(src[si + 1])];
    const uint8_t c = kBase64DecodeMap[static_cast<unsigned char>(src[si + 2])];
    const uint8_t d = kBase64DecodeMap[static_cast<unsigned char>(src[si + 3])];
    // Valid values are below 64, so the high bit marks an invalid one.
    if ((a | b | c | d) & 0x80) break;
    const uint32_t v = static_cast<uint32_t>(a) << 18 | b << 12 | c << 6 | d;
    *dst++ = static_cast<char>(v >> 16);
    *dst++ = static_cast<char>(v >> 8 & 0xFF);
    *dst++ = static_cast<char>(v & 0xFF);
    si += 4;
  }
  while (si < src.size()) {
    uint8_t quantum[4] = {0, 0, 0, 0};
    size_t got = 0;
    bool ended = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) return Fail(CorruptInput(si - j));
      const unsigned char in = static_cast<unsigned char>(src[si]);
      ++si;
      const uint8_t value = kBase64DecodeMap[in];
      if (value != kInvalid) {
        quantum[j] = value;
        continue;
      }
      if (in != '=' || j < 2) return Fail(CorruptInput(si - 1));
      if (j == 2) {
        // "==" closes a group of two characters.
        if (si == src.size()) return Fail(CorruptInput(src.size()));
        if (src[si] != '=') return Fail(CorruptInput(si - 1));
        ++si;
      }
      if (si < src.size()) return Fail(CorruptInput(si));
      got = j;
      ended = true;
      break;
    }
    if (!ended) got = 4;
    const uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    const uint8_t b0 = v >> 16, b1 = v >> 8 & 0xFF, b2 = v & 0xFF;
    switch (got) {
      case 4:
        *dst++ = static_cast<char>(b0);
        *dst++ = static_cast<char>(b1);
        *dst++ = static_cast<char>(b2);
        break;
      case 3:
        if (b2 != 0) return Fail(CorruptInput(si - 1));
        *dst++ = static_cast<char>(b0);
        *dst++ = static_cast<char>(b1);
        break;
      case 2:
        if (b1 != 0 || b2 != 0) return Fail(CorruptInput(si - 2));
        *dst++ = static_cast<char>(b0);
        break;
    }
  }
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

std::string Base32EncodeLower(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8 | c) & 0xFFFF;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[buffer >> bits & 0x1F]);
    }
  }
  if (bits > 0) out.push_back(kBase32Alphabet[buffer << (5 - bits) & 0x1F]);
  return out;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

}  // namespace brindlex::encoding
