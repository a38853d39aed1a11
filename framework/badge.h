// The launcher badge: the count a dock or launcher shows on the application's
// icon, sent as the launcher-entry signal on the session bus.
#pragma once

#include <cstdint>
#include <optional>

#include "core/base/error.h"
#include "framework/app_handle.h"

namespace brindlex::framework {

// Shows count on the badge of application://<identifier>.desktop, or no badge
// for nullopt. Any thread; the first call connects to the session bus. Fails
// with a text when there is no session bus.
Error SetBadgeCount(const AppHandle& app, std::optional<int64_t> count);

}  // namespace brindlex::framework
