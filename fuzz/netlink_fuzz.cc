// Datagrams of a netlink link dump as the interface list reads them: the
// input is cut into datagrams (two length bytes, then that many bytes), each
// copied into a buffer aligned as the socket's. No read leaves a message,
// and every link found had a message of its own.
// max_len: 65536
#include <vector>

#include "core/net/internal/link_dump.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  std::vector<net::Interface> links;
  size_t at = 0;
  while (size - at >= 2) {
    const size_t want = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    const size_t n = std::min(want, size - at);
    // Exactly the datagram's bytes, in memory aligned as operator new
    // aligns: a read past them is a fault.
    std::vector<uint8_t> exact(data + at, data + at + n);
    at += n;
    Result<bool> done = net::internal::AppendLinkDump(exact, links);
    if (!done || *done) break;
  }
  // A link message takes its header and body, 32 bytes.
  fuzz::Require(links.size() <= size / 32);
  return 0;
}
