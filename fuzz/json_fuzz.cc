// The JSON parser under every outside record. A parsed text written again in
// sorted form must parse, and writing that once more must give the same text.
// max_len: 131072
#include <string>

#include "core/base/json.h"
#include "fuzz/fuzz_input.h"

namespace {

using brindlex::json::Document;
using brindlex::json::Writer;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = Document::Parse(brindlex::fuzz::Text(data, size));
  if (!doc) return 0;
  Writer first;
  WriteSorted(first, doc->root());
  // Numbers beyond a double's range have no JSON form.
  if (first.error()) return 0;
  auto again = Document::Parse(first.text());
  brindlex::fuzz::Require(again.has_value());
  Writer second;
  WriteSorted(second, again->root());
  brindlex::fuzz::Require(!second.error() && second.text() == first.text());
  return 0;
}
