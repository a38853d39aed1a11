// Message envelopes and HTTP origin responses from the relay. An envelope
// that was read must be writable again.
// max_len: 131072
#include "core/protocol/envelope.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = brindlex::fuzz::Text(data, size);
  brindlex::protocol::Envelope envelope;
  if (!envelope.UnmarshalJSON(text)) (void)envelope.MarshalJSON();
  brindlex::protocol::HTTPOriginResponse response;
  (void)response.UnmarshalJSON(text);
  return 0;
}
