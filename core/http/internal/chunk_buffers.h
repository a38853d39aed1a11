// Spare buffers for response body pieces. A piece is filled on its request's
// worker and dropped on the poller's thread once the page's reply is written;
// freeing it there hands the memory back to the worker's heap, which the C
// library returns to the system, so that the next piece faults its pages in
// again. Passing the buffers back instead keeps a few of them warm.
#pragma once

#include <string>

namespace brindlex::http::internal {

// An empty string with room for at least capacity bytes: a spare one when
// there is one, else a new one. Thread-safe.
std::string TakeChunkBuffer(size_t capacity);

// Keeps buffer for a later TakeChunkBuffer when the spares are few and it is
// not oversized; otherwise frees it. Thread-safe.
void ReturnChunkBuffer(std::string buffer);

}  // namespace brindlex::http::internal
