// STUN and TURN server URIs from the page's ICE server lists.
// max_len: 2048
#include "core/stun/uri.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)brindlex::stun::ParseURI(brindlex::fuzz::Text(data, size));
  return 0;
}
