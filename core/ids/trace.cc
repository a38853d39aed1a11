#include "core/ids/trace.h"

#include <algorithm>

#include "core/ids/ids.h"

namespace brindlex::observability {

namespace {
constexpr size_t kMaxTraceValueBytes = 128;
}  // namespace

Result<std::string> NewRootTraceID(std::string_view component) {
  if (std::find(kRootTraceComponents.begin(), kRootTraceComponents.end(), component) == kRootTraceComponents.end()) {
    return Fail(NewError("invalid component for root trace: " + std::string(component)));
  }
  Result<std::string> id = ids::New("trace");
  if (!id) return Fail(Wrap("generate root trace id", id.error()));
  return id;
}

bool ValidTraceValue(std::string_view value) {
  if (value.empty() || value.size() > kMaxTraceValueBytes) return false;
  // Any byte of a multi-byte or invalid UTF-8 sequence is at least 0x80, so a
  // byte test refuses every character outside "!" to "~".
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= '!' && byte <= '~';
  });
}

}  // namespace brindlex::observability
