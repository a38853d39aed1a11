// Whether the application is the active one: a window of ours has the focus.
#pragma once

#include <functional>

#include "framework/app_handle.h"

namespace brindlex::framework {

// Any thread; follows the main thread's view of the focus.
bool IsActive(const AppHandle& app);

// observer runs on the main thread each time the application becomes active
// (true) or resigns (false). Moving the focus between two of our windows is
// not a change. Observers are never removed.
void AddActivationObserver(const AppHandle& app, std::function<void(const AppHandle&, bool active)> observer);

}  // namespace brindlex::framework
