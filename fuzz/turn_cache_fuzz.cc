// The TURN latency cache file as read back from disk, where anything may have
// been written. Records that decode write back to text that decodes to the
// same records.
// max_len: 32768
#include "core/nativep2p/turn_cache.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex::nativep2p;
  auto records = decodeTurnCache(brindlex::fuzz::Text(data, size));
  if (!records) return 0;
  brindlex::fuzz::Require(records->size() <= kMaxTurnCacheRecords);
  auto again = decodeTurnCache(encodeTurnCache(*records));
  brindlex::fuzz::Require(again && *again == *records);
  return 0;
}
