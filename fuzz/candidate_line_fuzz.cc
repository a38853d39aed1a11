// ICE candidate lines as a peer signals them. A line that parses must come
// back unchanged through Marshal and a second parse.
#include "core/ice/candidate.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = brindlex::ice::UnmarshalCandidate(brindlex::fuzz::Text(data, size));
  if (!c) return 0;
  const std::string line = (*c)->Marshal();
  auto again = brindlex::ice::UnmarshalCandidate(line);
  brindlex::fuzz::Require(again && (*again)->Marshal() == line && (*again)->Equal(**c));
  return 0;
}
