// An OpenSSL BIO over two queues, so the SSL object never touches a socket:
// what arrives from the network is pushed in, what SSL writes is taken out.
// In datagram mode each push is one datagram (a read returns at most one,
// cut to the reader's buffer) and each SSL write is one outgoing datagram,
// which OpenSSL 3.0's memory BIO cannot keep apart. Not thread-safe: the
// owner locks around it together with its SSL object.
#pragma once

#include <openssl/bio.h>

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace brindlex::net::internal {

struct RecordQueues {
  bool datagram = false;
  // Datagram mode: one datagram lent for the length of a call, read before
  // anything in `in` and without a copy; the owner clears it after the call.
  std::span<const uint8_t> lent;
  std::deque<std::vector<uint8_t>> in;
  size_t in_offset = 0;  // stream mode: bytes of in.front() already read
  std::deque<std::vector<uint8_t>> out;
  // Datagrams taken from out and sent, kept for their capacity: the next
  // writes fill them instead of allocating. At most kSpareDatagrams.
  std::vector<std::vector<uint8_t>> spare;
  static constexpr size_t kSpareDatagrams = 16;

  void Recycle(std::vector<uint8_t>&& sent) {
    if (spare.size() < kSpareDatagrams && sent.capacity() != 0) spare.push_back(std::move(sent));
  }
};

// A new BIO over queues, which must outlive it. The BIO does not own them.
BIO* NewRecordBIO(RecordQueues* queues);

}  // namespace brindlex::net::internal
