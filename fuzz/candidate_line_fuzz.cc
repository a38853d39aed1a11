// ICE candidate lines as a peer signals them. A line that parses must come
// back unchanged through Marshal and a second parse, and the second
// candidate must equal the first. Marshal leaves out a related address
// without an address or with port 0 (browsers send "raddr 0.0.0.0 rport 0"),
// so equality is asked only when the related address was written. A line
// reaches the parser inside a session description or a signalled candidate,
// each at most 65,536 bytes.
// max_len: 65536
#include "core/ice/candidate.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = brindlex::ice::UnmarshalCandidate(brindlex::fuzz::Text(data, size));
  if (!c) return 0;
  const std::string line = (*c)->Marshal();
  auto again = brindlex::ice::UnmarshalCandidate(line);
  brindlex::fuzz::Require(again && (*again)->Marshal() == line);
  const auto& related = (*c)->RelatedAddress();
  if (!related || (!related->Address.empty() && related->Port != 0)) {
    brindlex::fuzz::Require((*again)->Equal(**c));
  }
  return 0;
}
