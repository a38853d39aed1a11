// Deadlines of socket and buffer operations: a point on the steady clock, or
// none for no deadline. A deadline in the past fails the next operation at once.
#pragma once

#include <chrono>
#include <optional>

namespace brindlex::net {

using TimePoint = std::chrono::steady_clock::time_point;
using Deadline = std::optional<TimePoint>;

inline Deadline DeadlineIn(std::chrono::nanoseconds d) { return std::chrono::steady_clock::now() + d; }

}  // namespace brindlex::net
