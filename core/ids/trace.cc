#include "core/ids/trace.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/ids/ids.h"

namespace brindlex::observability {

namespace {
constexpr size_t kMaxTraceValueBytes = 128;
}  // namespace

Result<std::string> NewRootTraceID(std::string_view component) {
  if (std::find(kRootTraceComponents.begin(), kRootTraceComponents.end(), component) == kRootTraceComponents.end()) {
    return Fail(NewError("invalid component for root trace: " + std::string(component)));
  }
  Result<std::string> id = ids::New("trace");
  if (!id) return Fail(Wrap("generate root trace id", id.error()));
  return id;
}

bool ValidTraceValue(std::string_view value) {
  const size_t n = value.size();
  if (n == 0 || n > kMaxTraceValueBytes) return false;
  const char* p = value.data();
  // Any byte of a multi-byte or invalid UTF-8 sequence is at least 0x80, so a
  // byte test refuses every character outside "!" to "~".
#if defined(__SSE2__)
  // Every record carries a trace: sixteen bytes at a time, the last sixteen
  // overlapping those already seen. As signed bytes, 0x80 and above are
  // below "!" too.
  if (n >= 16) {
    __m128i bad = _mm_setzero_si128();
    auto test = [&](size_t at) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8('!')), _mm_cmpgt_epi8(x, _mm_set1_epi8('~'))));
    };
    size_t i = 0;
    for (; i + 16 <= n; i += 16) test(i);
    if (i < n) test(n - 16);
    return _mm_movemask_epi8(bad) == 0;
  }
#endif
  return std::all_of(p, p + n, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= '!' && byte <= '~';
  });
}

}  // namespace brindlex::observability
