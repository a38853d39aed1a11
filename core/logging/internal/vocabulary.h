// The value sets of the record contract, shared by the handler and by
// admission. Exact, case-sensitive comparisons.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "core/logging/internal/same_bytes.h"

namespace brindlex::logging::internal {

inline constexpr std::array<std::string_view, 20> kPhases = {
    "accepted", "acknowledged", "applied",   "cancelled", "completed", "dispatched", "failed",
    "persisted", "progressed",  "published", "received",  "recovered", "rejected",   "requested",
    "resolved", "retried",      "started",   "suppressed", "timed_out", "validated"};

inline constexpr std::array<std::string_view, 11> kDirections = {
    "internal",       "h5_to_agent",     "h5_to_cloud",     "agent_to_h5",       "cloud_to_h5",      "agent_to_cloud",
    "cloud_to_agent", "cloud_to_public", "public_to_cloud", "agent_to_provider", "provider_to_agent"};

inline constexpr std::array<std::string_view, 5> kOutcomes = {"success", "failure", "partial", "unknown", "noop"};

inline constexpr std::array<std::string_view, 8> kTransports = {"p2p",   "sse",   "http",     "local",
                                                                "store", "timer", "provider", "websocket"};

// Every record's contract values pass through here: the first byte settles
// most candidates before any comparison of the rest.
template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view value) {
  if (value.empty()) return std::find(set.begin(), set.end(), value) != set.end();
  for (std::string_view candidate : set) {
    if (candidate.size() == value.size() && candidate[0] == value[0] &&
        SameBytes(candidate.data(), value.data(), value.size())) {
      return true;
    }
  }
  return false;
}

}  // namespace brindlex::logging::internal
