// The origin selector: orders the candidate cloud origins from the seeds and
// the directory cache and picks the active one, once, when it is built. It
// sends no requests and never changes its choice afterwards.
#pragma once

#include <string>
#include <vector>

#include "core/cloudroute/directory_cache.h"

namespace brindlex::cloudroute {

// The most candidates a selector keeps.
inline constexpr size_t kMaxCandidates = 16;

struct Options {
  // Offered first; empty means the China-region production origin, then the
  // second domain's.
  std::vector<std::string> seed_origins = {};
  // The directory cache; empty means none.
  std::string cache_path = {};
  // Empty means IsTrustedProdControlOrigin.
  OriginTest allow_origin = {};
  // The region hint; SystemWeakHint when both are empty.
  std::string timezone = {};
  std::string locale = {};
};

// Immutable once built, so any thread may read it.
class Selector {
 public:
  // The origin to use, in normal form; empty only when no candidate survived.
  const std::string& ActiveOrigin() const { return active_origin_; }
  // The candidate origins in order, each once, at most kMaxCandidates.
  std::vector<std::string> Candidates() const { return candidates_; }

 private:
  friend Selector NewSelector(Options options);
  std::vector<std::string> candidates_;
  std::string active_origin_;
};

// Builds a selector. Never fails: a cache that cannot be read or is malformed
// is ignored as if absent, and invalid or refused origins are dropped.
Selector NewSelector(Options options);

}  // namespace brindlex::cloudroute
