// The application's icons: the bundle icons icon.icns and icon.png in the
// front-end project's icon folder (h5/icons/), and the default window icon,
// icon.png decoded when the executable is built, with its smaller sizes.
#pragma once

#include <vector>

#include "framework/app.h"

namespace brindlex::shell {

// 512 x 512 pixels, 8-bit RGBA, row by row (1,048,576 bytes of static data).
const framework::WindowIcon& default_window_icon();

// The icon at the sizes a window publishes, smallest first: 16, 24, 32, 48,
// 64, 128 and 256 pixels scaled from it, then default_window_icon itself.
const std::vector<framework::WindowIcon>& default_window_icons();

}  // namespace brindlex::shell
