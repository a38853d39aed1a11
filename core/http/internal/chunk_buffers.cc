#include "core/http/internal/chunk_buffers.h"

#include <mutex>
#include <utility>
#include <vector>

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

}  // namespace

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
