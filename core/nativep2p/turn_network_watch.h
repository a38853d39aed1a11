// The network watch of the TURN latency measurer: a fingerprint of the up,
// non-loopback interfaces with their addresses and of the default route,
// taken every two seconds; a change of it is a network change.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/time.h"

namespace brindlex::nativep2p {

inline constexpr Duration kTURNWatchPeriod = std::chrono::seconds(2);
inline constexpr Duration kTURNRouteLimit = std::chrono::milliseconds(500);

// 64 lowercase hexadecimal digits over the sorted parts: "network", each up
// non-loopback interface's name and "name=address/prefix" per address, and
// the route parts. Fails when the interfaces cannot be listed.
Result<std::string> turnNetworkFingerprint(const Context& ctx);

// The default route's "gateway:" and "interface:" lines from the route tool
// (within kTURNRouteLimit and ctx); {"no-default"} when the tool ended
// unsuccessfully; nothing when it could not be run.
std::vector<std::string> defaultTURNRoute(const Context& ctx);
// The same with another route tool.
std::vector<std::string> defaultTURNRouteWith(const Context& ctx, const std::string& tool);

// The trimmed lines of the route tool's output that begin with "gateway:" or
// "interface:", in order.
std::vector<std::string> darwinTURNRoute(std::string_view output);

// Until ctx ends, every period: when online() answers true, takes a
// fingerprint and calls changed() when it differs from the last one taken.
// The first fingerprint is only remembered; a failed one is skipped. Blocks.
void watchTURNNetwork(const Context& ctx, Duration period, const std::function<bool()>& online,
                      const std::function<void()>& changed,
                      const std::function<Result<std::string>(const Context&)>& fingerprint);

}  // namespace brindlex::nativep2p
