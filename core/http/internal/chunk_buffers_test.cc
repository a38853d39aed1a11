#include "core/http/internal/chunk_buffers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

// Long runs take the streaming path, whose aligned middle and unaligned head
// and tail must join without a byte lost or moved, at every starting offset.
TEST(ChunkBuffersTest, AppendKeepsEveryByteAtEveryOffsetAndLength) {
  std::string source(40000, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  for (const size_t length : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{16384 + 17},
                              size_t{32768}}) {
    for (size_t offset = 0; offset < 20; ++offset) {
      for (const size_t from : {size_t{0}, size_t{3}, size_t{16}}) {
        std::string chunk = TakeChunkBuffer(40000);
        chunk.assign(offset, '-');
        std::string expected = chunk;
        const std::string_view bytes = std::string_view(source).substr(from, length);
        AppendToChunk(chunk, bytes);
        expected.append(bytes);
        ASSERT_EQ(chunk, expected) << "length " << length << " offset " << offset << " from " << from;
        ReturnChunkBuffer(std::move(chunk));
      }
    }
  }
}

}  // namespace
}  // namespace brindlex::http::internal
