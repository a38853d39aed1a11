// Log records the page submits.
// max_len: 65536
#include "core/logging/log_record.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)brindlex::desktopclient::decodeLogRecord(brindlex::fuzz::Text(data, size));
  return 0;
}
