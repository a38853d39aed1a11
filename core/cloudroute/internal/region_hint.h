#pragma once

#include <string_view>

#include "core/cloudroute/region_hint.h"

namespace brindlex::cloudroute::internal {

// SystemWeakHint with the local-time link at a given path, so that the zone
// read from the link can be tested without touching /etc.
WeakHint SystemWeakHintWithLink(const char* localtime_link);

}  // namespace brindlex::cloudroute::internal
