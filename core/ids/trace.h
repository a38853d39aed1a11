// Trace identifiers: making root traces and testing trace_id values.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::observability {

// The components that may start a root trace.
inline constexpr std::array<std::string_view, 6> kRootTraceComponents = {"h5",      "agent",    "cloud",
                                                                         "desktop", "mock_pay", "dashboard"};

// The trace a request runs under, as the log handler finds it beside a record.
struct TraceContext {
  std::string TraceID;
};

// A new "trace_..." identifier for a root trace started by component. Fails
// with "invalid component for root trace: <component>" for a component outside
// kRootTraceComponents, and with "generate root trace id: <cause>" when no
// identifier can be made.
Result<std::string> NewRootTraceID(std::string_view component);

// Whether value may stand as a trace_id: 1 to 128 bytes, each character a
// printable ASCII character other than space ("!" to "~").
bool ValidTraceValue(std::string_view value);

}  // namespace brindlex::observability
