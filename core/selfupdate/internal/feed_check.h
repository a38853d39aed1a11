// The feed walk and the download with replaceable timing, for tests; the
// public Check and download use the default hooks.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/selfupdate/internal/update_source.h"

namespace brindlex::selfupdate::internal {

// The policy's fixed bucket (0 to 99), else the stored one, else 0.
Result<int> resolveBucket(const Policy& policy);

std::pair<std::optional<Package>, Error> checkSingleFeed(const Context& ctx, const std::string& feed,
                                                         const App& current, const Policy& policy, int bucket,
                                                         const FetchHooks& hooks);
std::pair<std::optional<Package>, Error> CheckWith(const Context& ctx, const App& current, const Policy& policy,
                                                   const FetchHooks& hooks);
Error downloadWith(const Context& ctx, const std::string& destination, const Policy& policy, const Package& package,
                   const FetchHooks& hooks);

}  // namespace brindlex::selfupdate::internal
