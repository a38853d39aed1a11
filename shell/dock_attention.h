// The badge and the attention request the page asks for: the badge as the
// launcher-entry count, and, while an interaction is pending and the
// application is not the active one, the main window's urgency hint. The
// activation observer renews or cancels the hint as the application becomes
// active or resigns. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/app_handle.h"
#include "framework/window.h"

namespace brindlex::shell {

// Body of desktop_attention: the count is clamped to 0..9999 and sent only
// when it differs from the last one sent successfully (0 clears the badge).
// Answers an error text: "Desktop Dock attention requires the main window"
// for another window, or the badge's failure (the attention change stays).
std::optional<std::string> request_dock_attention(const framework::Window& window, int64_t badge_count,
                                                  bool has_pending_interaction);

// Follows activation changes from now on; answers an error text when it was
// already registered.
std::optional<std::string> register_dock_activation_observer(const framework::AppHandle& app);

}  // namespace brindlex::shell
