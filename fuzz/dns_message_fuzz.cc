// Multicast DNS messages from the local network.
// max_len: 9000
#include <span>

#include "core/stun/mdns_packet.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)brindlex::stun::DecodeDns(std::span<const uint8_t>(data, size));
  return 0;
}
