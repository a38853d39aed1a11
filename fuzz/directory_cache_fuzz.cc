// The directory cache file another program writes.
// max_len: 65536
#include "core/cloudroute/directory_cache.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)brindlex::cloudroute::DecodeDirectoryCache(brindlex::fuzz::Text(data, size));
  return 0;
}
