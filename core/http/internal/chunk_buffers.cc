#include "core/http/internal/chunk_buffers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brindlex::http::internal {

namespace {

// Enough for the pieces between a poll's reply and the next read of a few
// busy requests; a request that outruns its poller holds its own queue.
constexpr size_t kMaxSpares = 8;
// Authentication bodies (up to 1 MiB) are not kept.
constexpr size_t kMaxKeptCapacity = 64 * 1024;

struct Spares {
  std::mutex mu;
  std::vector<std::string> buffers;  // guarded by mu
};

Spares& TheSpares() {
  static Spares* const spares = new Spares();
  return *spares;
}

// Below this a copy stays in the cache: a short response is read back at
// once, and a few lines cost little wherever they come from.
constexpr size_t kStreamingCopyFrom = 4096;

// Copies n bytes to dst with stores that bypass the cache, where the CPU has
// them; the caller publishes dst to the reader only after this returns.
void CopyStreaming(char* dst, const char* src, size_t n) {
#if defined(__SSE2__)
  // Streaming stores need a 16-byte aligned target.
  const size_t head = std::min(n, (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16);
  std::memcpy(dst, src, head);
  dst += head;
  src += head;
  n -= head;
  for (; n >= 64; n -= 64, src += 64, dst += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
  }
  // Streaming stores are weakly ordered: they must be visible before the
  // piece is handed over.
  _mm_sfence();
#endif
  std::memcpy(dst, src, n);
}

}  // namespace

void AppendToChunk(std::string& chunk, std::string_view bytes) {
  if (bytes.size() < kStreamingCopyFrom) {
    chunk.append(bytes);
    return;
  }
  const size_t at = chunk.size();
  chunk.resize_and_overwrite(at + bytes.size(), [&](char* data, size_t size) {
    CopyStreaming(data + at, bytes.data(), bytes.size());
    return size;
  });
}

std::string TakeChunkBuffer(size_t capacity) {
  std::string buffer;
  {
    Spares& spares = TheSpares();
    std::lock_guard lock(spares.mu);
    if (!spares.buffers.empty()) {
      buffer = std::move(spares.buffers.back());
      spares.buffers.pop_back();
    }
  }
  buffer.clear();
  buffer.reserve(capacity);
  return buffer;
}

void ReturnChunkBuffer(std::string buffer) {
  if (buffer.capacity() > kMaxKeptCapacity || buffer.capacity() < 1024) return;
  Spares& spares = TheSpares();
  std::lock_guard lock(spares.mu);
  if (spares.buffers.size() < kMaxSpares) spares.buffers.push_back(std::move(buffer));
}

}  // namespace brindlex::http::internal
