// The per-scope file that keeps a TURN latency measurer's node records across
// measurers and restarts: one strict, private JSON object of at most 64
// records and 32768 bytes, replaced whole by rename. No lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/nativep2p/preference_scope.h"

namespace brindlex::nativep2p {

inline constexpr size_t kMaxTurnCacheBytes = 32768;
inline constexpr size_t kMaxTurnCacheRecords = 64;

// What is known of one TURN node, by its server key.
struct turnLatencyRecord {
  int64_t RTT = 0;            // ms of the last successful measurement, 0 if none
  std::string Transport;      // "udp", "tcp" or "tls" of that measurement
  int64_t Measured = 0;       // Unix seconds of the last success, 0 if none
  int64_t Failures = 0;       // consecutive failed rounds, 0 to 3
  int64_t Cooldown = 0;       // Unix seconds until which the node counts as unreachable

  friend bool operator==(const turnLatencyRecord&, const turnLatencyRecord&) = default;
};

using turnLatencyRecords = std::map<std::string, turnLatencyRecord>;

// dir/<component>-p2p/turn-latency-<scope key>.json, or empty (no cache)
// when dir or the scope key is empty.
std::string turnCachePath(const std::string& dir, const std::string& component, const PreferenceScope& scope);

// The file's records; none and no failure for an empty path or a missing
// file. All or nothing: on any failure the map is empty.
Result<turnLatencyRecords> readTurnCache(const std::string& path);

// The file's text as records, with the checks readTurnCache makes (size,
// one strict object and nothing after it, record count and values).
Result<turnLatencyRecords> decodeTurnCache(std::string_view data);
// Records as the file's text.
std::string encodeTurnCache(const turnLatencyRecords& records);

// Replaces the file with records (creating its private folder); nothing for
// an empty path. A failure leaves the previous file as it was.
Error writeTurnCache(const std::string& path, const turnLatencyRecords& records);

// Removes the file; a missing file or an empty path is no failure.
Error removeTurnCache(const std::string& path);

}  // namespace brindlex::nativep2p
