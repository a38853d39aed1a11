#include "core/http/internal/chunk_buffers.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlex::http::internal {
namespace {

// A buffer that carried one chunk must never bring its bytes into the next.
TEST(ChunkBuffersTest, ATakenBufferIsEmptyWithTheRoomAskedFor) {
  for (const size_t returned_size : {size_t{0}, size_t{10}, size_t{32768}, size_t{200000}}) {
    std::string used = TakeChunkBuffer(32768);
    used.assign(returned_size, 'x');
    ReturnChunkBuffer(std::move(used));
    const std::string taken = TakeChunkBuffer(32768);
    EXPECT_TRUE(taken.empty()) << returned_size;
    EXPECT_GE(taken.capacity(), 32768u) << returned_size;
  }
}

}  // namespace
}  // namespace brindlex::http::internal
