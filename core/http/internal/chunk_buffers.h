// Spare buffers for response body pieces. A piece is filled on its request's
// worker and dropped on the poller's thread once the page's reply is written;
// freeing it there hands the memory back to the worker's heap, which the C
// library returns to the system, so that the next piece faults its pages in
// again. Passing the buffers back instead keeps a few of them warm.
#pragma once

#include <string>
#include <string_view>

namespace brindlex::http::internal {

// An empty string with room for at least capacity bytes: a spare one when
// there is one, else a new one. Thread-safe.
std::string TakeChunkBuffer(size_t capacity);

// Keeps buffer for a later TakeChunkBuffer when the spares are few and it is
// not oversized; otherwise frees it. Thread-safe.
void ReturnChunkBuffer(std::string buffer);

// Appends bytes to a piece that another thread reads next. A piece's buffer
// was last read on the poller's thread, so ordinary stores would first fetch
// every line of it back from that core's cache, which costs several times
// the copy itself when the two threads sit far apart. Long runs go to memory
// with streaming stores instead, which fetch nothing; the reader finds them
// in memory. Short ones are copied as usual.
void AppendToChunk(std::string& chunk, std::string_view bytes);

}  // namespace brindlex::http::internal
