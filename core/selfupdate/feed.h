// The update feed: whether a newer package is offered to this installation,
// and bringing its archive onto the disk intact. Stateless; both block the
// calling thread for the network exchange and the waits between attempts,
// bounded by ctx.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/selfupdate/update_records.h"

namespace brindlex::selfupdate {

// The package to offer, its url pinned to a trusted origin; none without a
// failure when the feed offers the running build. The feeds are tried in the
// order of OrderedFeeds, moving on only after failures that fail over.
std::pair<std::optional<Package>, Error> Check(const Context& ctx, const App& current, const Policy& policy);

// Streams the package's archive into a new file at destination (made
// exclusively, mode 0600) and proves its size and SHA-256, trying the
// package's url and then the same path on each feed origin. On failure no
// file is left at destination.
Error download(const Context& ctx, const std::string& destination, const Policy& policy, const Package& package);

}  // namespace brindlex::selfupdate
