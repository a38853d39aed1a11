#include "core/cloudroute/selector.h"

#include <algorithm>

#include "core/cloudroute/origin.h"
#include "core/cloudroute/region_hint.h"

namespace brindlex::cloudroute {
namespace {

// The origins in normal form, in order, each once, that allow accepts; at
// most limit of them.
std::vector<std::string> DedupeOrigins(const std::vector<std::string>& origins,
                                       const OriginTest& allow, size_t limit) {
  std::vector<std::string> kept;
  for (const std::string& text : origins) {
    if (kept.size() >= limit) break;
    Result<std::string> origin = NormalizeOrigin(text);
    if (!origin || std::find(kept.begin(), kept.end(), *origin) != kept.end() ||
        !allow(*origin)) {
      continue;
    }
    kept.push_back(std::move(*origin));
  }
  return kept;
}

// The first candidate on the hinted side (China region or not), else the
// first candidate.
std::string FallbackOrigin(const std::vector<std::string>& candidates, bool prefer_china) {
  auto match = std::find_if(candidates.begin(), candidates.end(), [&](const std::string& origin) {
    return OriginIsChinaRegion(origin) == prefer_china;
  });
  return match != candidates.end() ? *match : candidates.front();
}

}  // namespace

Selector NewSelector(Options options) {
  if (options.seed_origins.empty()) options.seed_origins = {ChinaProdOrigin(), GlobalProdOrigin()};
  if (!options.allow_origin) options.allow_origin = IsTrustedProdControlOrigin;
  if (options.timezone.empty() && options.locale.empty()) {
    WeakHint hint = SystemWeakHint();
    options.timezone = std::move(hint.timezone);
    options.locale = std::move(hint.locale);
  }

  Selector selector;
  selector.candidates_ = DedupeOrigins(options.seed_origins, options.allow_origin, kMaxCandidates);

  // A cache that cannot be used leaves the seeds and the hint to decide.
  Result<DirectoryCache> cache = LoadDirectoryCache(options.cache_path, options.allow_origin);
  if (cache) {
    selector.active_origin_ = cache->active_origin;
    std::vector<std::string> merged = selector.candidates_;
    for (const CachedPool& pool : cache->pools) merged.push_back(pool.control_origin);
    merged.push_back(cache->active_origin);
    selector.candidates_ = DedupeOrigins(merged, options.allow_origin, kMaxCandidates);
  }

  if (selector.active_origin_.empty() && !selector.candidates_.empty()) {
    selector.active_origin_ = FallbackOrigin(
        selector.candidates_, PreferCNWeakHint(options.timezone, options.locale));
  }
  return selector;
}

}  // namespace brindlex::cloudroute
